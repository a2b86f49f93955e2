// Pages of the routes that are still placeholders until their screens land.

function Placeholder({ title }: { title: string }) {
  return (
    <div className="flex flex-col gap-2" data-page={title}>
      <h1 className="text-2xl font-semibold tracking-tight">{title}</h1>
    </div>
  );
}

export const ChatPage = () => <Placeholder title="Chat" />;
export const DashboardPage = () => <Placeholder title="Dashboard" />;
export const ActivityPage = () => <Placeholder title="Analytics" />;
export const FilesPage = () => <Placeholder title="Files" />;
export const ApiKeysPage = () => <Placeholder title="API keys" />;
export const PlaygroundPage = () => <Placeholder title="Playground" />;
export const ProfilePage = () => <Placeholder title="Profile" />;
export const BoxSettingsPage = () => <Placeholder title="Box settings" />;
export const SkillsPage = () => <Placeholder title="Skills" />;
export const ConnectionsPage = () => <Placeholder title="Connections" />;
