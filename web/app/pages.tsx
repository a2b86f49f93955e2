// Pages of the routes; those still placeholders until their screens land.
import { BoxSettingsPage as BoxSettings } from "../box/settings-page";
import { ConnectionsPage as Connections } from "../skills/connections-page";
import { SkillsPage as Skills } from "../skills/skills-page";
import { useBoxChanged } from "./gate";
export { ChatPage } from "../chat/chat-page";
export { FilesPage } from "../chat/files-page";

function Placeholder({ title }: { title: string }) {
  return (
    <div className="flex flex-col gap-2" data-page={title}>
      <h1 className="text-2xl font-semibold tracking-tight">{title}</h1>
    </div>
  );
}

export const DashboardPage = () => <Placeholder title="Dashboard" />;
export const ActivityPage = () => <Placeholder title="Analytics" />;
export const ApiKeysPage = () => <Placeholder title="API keys" />;
export const PlaygroundPage = () => <Placeholder title="Playground" />;
export const ProfilePage = () => <Placeholder title="Profile" />;
/** The box settings page; the page's box and session state follow its changes. */
export function BoxSettingsPage() {
  const onBoxChange = useBoxChanged();
  return <BoxSettings onBoxChange={onBoxChange} />;
}
export const SkillsPage = Skills;
export const ConnectionsPage = Connections;
