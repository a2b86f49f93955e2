import { useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { FileText, Plus, Trash2, Users } from "lucide-react";
import { toast } from "sonner";
import { errorTextFromNonEmptyMessage as errorText } from "../shell/command";
import {
  Alert,
  AlertDescription,
  Badge,
  Button,
  Card,
  CardContent,
  ConfirmDialog,
  Dialog,
  DialogContent,
  DialogHeader,
  DialogTitle,
  Skeleton,
  Switch,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableHeader,
  TableRow,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  PageHeader,
} from "../shell/ui";
import {
  catalogueQueryOptions,
  deleteOwnSkill,
  getOwnSkill,
  ownSkillsQueryOptions,
  skillKeys,
  updateOwnSkill,
  type SkillOwnedView,
} from "./api";
import { SkillEditor } from "./skill-editor";
import { SkillFiles } from "./skill-files";

function MySkills({
  onFiles,
  onEdit,
  onDelete,
}: {
  onFiles: (name: string) => void;
  onEdit: (name: string) => void;
  onDelete: (skill: SkillOwnedView) => void;
}) {
  const qc = useQueryClient();
  const own = useQuery(ownSkillsQueryOptions());
  const toggle = useMutation({
    mutationFn: (skill: SkillOwnedView) => updateOwnSkill(skill.name, { enabled: !skill.enabled }),
    onSuccess: () => qc.invalidateQueries({ queryKey: skillKeys.all }),
    onError: (error) => {
      toast.error(errorText(error, "Could not update"));
    },
  });

  if (own.isLoading) return <Skeleton className="h-32 w-full" />;
  if (own.isError) {
    return (
      <Alert variant="destructive">
        <AlertDescription>{errorText(own.error, "Could not load your skills.")}</AlertDescription>
      </Alert>
    );
  }
  const skills = own.data ?? [];
  if (skills.length === 0) {
    return (
      <Card data-slot="skills-empty">
        <CardContent className="flex flex-col items-center gap-2 p-10 text-center">
          <FileText className="h-8 w-8 text-muted-foreground" />
          <div className="font-medium">No skills yet</div>
          <p className="max-w-md text-sm text-muted-foreground">
            Add one to give the assistant instructions it can follow - a process to stick to, a format to use, a policy
            to apply.
          </p>
        </CardContent>
      </Card>
    );
  }
  return (
    <Card>
      <Table className="min-w-[40rem] table-fixed">
        <TableHeader>
          <TableRow>
            <TableHead className="w-44">Name</TableHead>
            <TableHead>Description</TableHead>
            <TableHead className="w-16">Files</TableHead>
            <TableHead className="w-20">Enabled</TableHead>
            <TableHead className="w-44" />
          </TableRow>
        </TableHeader>
        <TableBody>
          {skills.map((skill) => (
            <TableRow key={skill.id} data-skill={skill.name}>
              <TableCell className="truncate font-mono text-sm">{skill.name}</TableCell>
              <TableCell className="truncate text-muted-foreground">{skill.description}</TableCell>
              <TableCell>{skill.resource_count}</TableCell>
              <TableCell>
                <Switch
                  checked={skill.enabled}
                  disabled={toggle.isPending}
                  aria-label={`Enable ${skill.name}`}
                  onCheckedChange={() => toggle.mutate(skill)}
                />
              </TableCell>
              <TableCell>
                <div className="flex justify-end gap-1">
                  <Button variant="ghost" size="sm" onClick={() => onFiles(skill.name)}>
                    Files
                  </Button>
                  <Button variant="ghost" size="sm" onClick={() => onEdit(skill.name)}>
                    Edit
                  </Button>
                  <Button variant="ghost" size="sm" aria-label={`Delete ${skill.name}`} onClick={() => onDelete(skill)}>
                    <Trash2 />
                  </Button>
                </div>
              </TableCell>
            </TableRow>
          ))}
        </TableBody>
      </Table>
    </Card>
  );
}

function AvailableSkills() {
  const own = useQuery(ownSkillsQueryOptions());
  const all = useQuery(catalogueQueryOptions());
  const ownNames = new Set((own.data ?? []).map((s) => s.name));

  let body;
  if (all.isLoading) body = <Skeleton className="h-32 w-full" />;
  else if (all.isError) {
    body = (
      <Alert variant="destructive">
        <AlertDescription>{errorText(all.error, "Could not load skills.")}</AlertDescription>
      </Alert>
    );
  } else if ((all.data ?? []).length === 0) {
    body = <p className="text-sm text-muted-foreground">No skills are available to you yet.</p>;
  } else {
    body = (
      <ul className="[&>*+*]:border-t rounded-lg border" data-slot="available-skills">
        {(all.data ?? []).map((skill) => (
          <li key={skill.name} className="flex flex-col gap-1 px-4 py-3" data-skill={skill.name}>
            <div className="flex flex-wrap items-center gap-2">
              <span className="font-mono text-sm">{skill.name}</span>
              {ownNames.has(skill.name) ? (
                <Badge variant="secondary">Yours</Badge>
              ) : (
                <Badge variant="outline" className="gap-1">
                  <Users className="h-3 w-3" />
                  Provided
                </Badge>
              )}
              {skill.tags.map((tag) => (
                <Badge key={tag} variant="outline" className="font-normal">
                  {tag}
                </Badge>
              ))}
            </div>
            <p className="text-sm text-muted-foreground">{skill.description}</p>
          </li>
        ))}
      </ul>
    );
  }
  return (
    <div className="flex flex-col gap-4">
      <p className="text-sm text-muted-foreground">
        What the assistant can see for you: your skills plus any provided with your Dizad Ado. If you have a skill with
        the same name as a shared one, yours is used.
      </p>
      {body}
    </div>
  );
}

export function SkillsPage() {
  const qc = useQueryClient();
  const [editorOpen, setEditorOpen] = useState(false);
  const [editing, setEditing] = useState<SkillOwnedView | null>(null);
  const [filesFor, setFilesFor] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<SkillOwnedView | null>(null);

  const openSkill = useMutation({
    mutationFn: (name: string) => getOwnSkill(name),
    onSuccess: (skill) => {
      setEditing(skill);
      setEditorOpen(true);
    },
    onError: (error) => {
      toast.error(errorText(error, "Could not open skill"));
    },
  });

  const remove = useMutation({
    mutationFn: (name: string) => deleteOwnSkill(name),
    onSuccess: async () => {
      await qc.invalidateQueries({ queryKey: skillKeys.all });
      toast.success("Skill deleted");
      setDeleting(null);
    },
    onError: (error) => {
      toast.error(errorText(error, "Could not delete"));
    },
  });

  return (
    <div className="mx-auto flex w-full max-w-4xl flex-col gap-6 p-6" data-page="Skills">
      <PageHeader title="Skills">
        <Button
          onClick={() => {
            setEditing(null);
            setEditorOpen(true);
          }}
        >
          <Plus />
          New skill
        </Button>
      </PageHeader>

      <Tabs defaultValue="mine">
        <TabsList>
          <TabsTrigger value="mine">My skills</TabsTrigger>
          <TabsTrigger value="available">Available</TabsTrigger>
        </TabsList>
        <TabsContent value="mine" className="mt-4">
          <MySkills onFiles={setFilesFor} onEdit={(name) => openSkill.mutate(name)} onDelete={setDeleting} />
        </TabsContent>
        <TabsContent value="available" className="mt-4">
          <AvailableSkills />
        </TabsContent>
      </Tabs>

      {editorOpen ? (
        <SkillEditor
          key={editing?.id ?? "new"}
          open
          onOpenChange={(open) => {
            setEditorOpen(open);
            if (!open) setEditing(null);
          }}
          existing={editing ?? undefined}
        />
      ) : null}

      <Dialog open={filesFor !== null} onOpenChange={(open) => !open && setFilesFor(null)}>
        <DialogContent className="max-w-lg" data-dialog="skill-files">
          <DialogHeader>
            <DialogTitle>Files for {filesFor}</DialogTitle>
          </DialogHeader>
          {filesFor !== null ? <SkillFiles skillName={filesFor} /> : null}
        </DialogContent>
      </Dialog>

      <ConfirmDialog
        open={deleting !== null}
        onOpenChange={(open) => !open && setDeleting(null)}
        dataDialog="skill-delete"
        contentClassName="max-w-md"
        footerClassName="gap-2"
        title={<>Delete {deleting?.name}?</>}
        description="This removes the skill and any files attached to it. It cannot be undone."
        confirmDisabled={remove.isPending}
        confirmLabel={remove.isPending ? "Deleting…" : "Delete"}
        onConfirm={() => deleting && remove.mutate(deleting.name)}
      />
    </div>
  );
}
