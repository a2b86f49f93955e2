// Pages of the routes.
import { BoxSettingsPage as BoxSettings } from "../box/settings-page";
import { ConnectionsPage as Connections } from "../skills/connections-page";
import { SkillsPage as Skills } from "../skills/skills-page";
import { useBoxChanged } from "./gate";
export { ChatPage } from "../chat/chat-page";
export { FilesPage } from "../chat/files-page";

export { DashboardPage } from "../console/dashboard-page";
export { ActivityPage } from "../console/activity-page";
export { ApiKeysPage } from "../console/api-keys-page";
export { PlaygroundPage } from "../console/playground-page";
export { ProfilePage } from "../console/profile-page";
/** The box settings page; the page's box and session state follow its changes. */
export function BoxSettingsPage() {
  const onBoxChange = useBoxChanged();
  return <BoxSettings onBoxChange={onBoxChange} />;
}
export const SkillsPage = Skills;
export const ConnectionsPage = Connections;
