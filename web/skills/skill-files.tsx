import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Trash2 } from "lucide-react";
import { toast } from "sonner";
import { errorTextFromNonEmptyMessage as errorText, uploadFailureText } from "../shell/command";
import { Alert, AlertDescription, Button, Input, PaperclipIcon, Skeleton } from "../shell/ui";
import { deleteOwnSkillResource, ownSkillQueryOptions, skillKeys, uploadOwnSkillResource } from "./api";

/** A file size: bytes below 1 KB, else KB or MB with one decimal. */
export function formatResourceSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

/** The files attached to one of the user's skills, with upload and removal. */
export function SkillFiles({ skillName }: { skillName: string }) {
  const qc = useQueryClient();
  const skill = useQuery(ownSkillQueryOptions(skillName));

  const upload = useMutation({
    mutationFn: (file: File) => uploadOwnSkillResource(skillName, file),
    onSuccess: async () => {
      await qc.invalidateQueries({ queryKey: skillKeys.all });
      toast.success("File attached");
    },
    onError: (error) => {
      toast.error(uploadFailureText(error, (e) => errorText(e, "Upload failed")));
    },
  });

  const remove = useMutation({
    mutationFn: (resourceId: string) => deleteOwnSkillResource(skillName, resourceId),
    onSuccess: async () => {
      await qc.invalidateQueries({ queryKey: skillKeys.all });
      toast.success("File removed");
    },
    onError: (error) => {
      toast.error(errorText(error, "Could not remove file"));
    },
  });

  const resources = skill.data?.resources ?? [];

  return (
    <div className="flex min-w-0 flex-col gap-3" data-slot="skill-files">
      <p className="text-sm text-muted-foreground">
        Files the instructions can refer to. Uploading a name that already exists replaces it.
      </p>
      {skill.isLoading ? (
        <Skeleton className="h-16 w-full" />
      ) : skill.isError ? (
        // Unknown files are neither "none" nor something to upload beside.
        <Alert variant="destructive" data-slot="skill-files-error">
          <AlertDescription className="flex flex-wrap items-center gap-2">
            <span className="min-w-0 flex-1">{errorText(skill.error, "Could not load the files of this skill.")}</span>
            <Button variant="outline" size="sm" disabled={skill.isFetching} onClick={() => void skill.refetch()}>
              Try again
            </Button>
          </AlertDescription>
        </Alert>
      ) : resources.length === 0 ? (
        <p className="text-sm text-muted-foreground">No files attached.</p>
      ) : (
        <ul className="[&>*+*]:border-t rounded-md border">
          {resources.map((r) => (
            <li key={r.id} className="flex items-center gap-2 px-3 py-2 text-sm" data-slot="skill-file">
              <PaperclipIcon className="text-muted-foreground" />
              <span className="min-w-0 flex-1 truncate">{r.filename}</span>
              <span className="shrink-0 text-xs text-muted-foreground">{formatResourceSize(r.size_bytes)}</span>
              <Button
                variant="ghost"
                size="sm"
                className="h-8 w-8 p-0"
                aria-label={`Remove ${r.filename}`}
                disabled={remove.isPending}
                onClick={() => remove.mutate(r.id)}
              >
                <Trash2 />
              </Button>
            </li>
          ))}
        </ul>
      )}
      {skill.isError ? null : (
        <Input
          type="file"
          aria-label="Attach a file"
          disabled={upload.isPending}
          onChange={(e) => {
            const file = e.target.files?.[0];
            // emptied at once, so that the same file can be chosen again
            e.target.value = "";
            if (file) upload.mutate(file);
          }}
        />
      )}
    </div>
  );
}
