import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { errorTextFromNonEmptyMessage as errorText } from "../shell/command";
import {
  Button,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  Input,
  Field,
  Label,
  Switch,
  Textarea,
} from "../shell/ui";
import { cn } from "../shell/utils";
import { createOwnSkill, skillKeys, updateOwnSkill, type SkillOwnedView } from "./api";

export const DESCRIPTION_LIMIT = 1024;
export const skillNamePattern = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;

/** The tags of a comma-separated text: each trimmed, empty ones dropped. */
export function splitTags(text: string): string[] {
  return text
    .split(",")
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

export interface SkillEditorProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  existing?: SkillOwnedView;
}

/** The dialog that creates a skill, or edits one when `existing` is given. */
export function SkillEditor({ open, onOpenChange, existing }: SkillEditorProps) {
  const qc = useQueryClient();
  const editing = existing !== undefined;
  const [name, setName] = useState(existing?.name ?? "");
  const [description, setDescription] = useState(existing?.description ?? "");
  const [content, setContent] = useState(existing?.content ?? "");
  const [tags, setTags] = useState(existing?.tags.join(", ") ?? "");
  const [enabled, setEnabled] = useState(existing?.enabled ?? true);

  const nameValid = editing || skillNamePattern.test(name);
  const tooLong = description.length > DESCRIPTION_LIMIT;

  const save = useMutation({
    mutationFn: () => {
      const fields = { description, content, tags: splitTags(tags), enabled };
      return existing ? updateOwnSkill(existing.name, fields) : createOwnSkill({ name, ...fields });
    },
    onSuccess: async () => {
      await qc.invalidateQueries({ queryKey: skillKeys.all });
      toast.success(editing ? "Skill updated" : "Skill created");
      onOpenChange(false);
    },
    onError: (error) => {
      toast.error(errorText(error, "Could not save the skill"));
    },
  });

  const canSave = description.trim() !== "" && nameValid && !save.isPending;

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        className="flex max-h-[calc(100vh-2rem)] max-w-2xl flex-col gap-0 overflow-hidden p-0"
        data-dialog="skill-editor"
      >
        <DialogHeader className="border-b p-6 pr-12">
          <DialogTitle>{editing ? "Edit skill" : "New skill"}</DialogTitle>
          <DialogDescription>
            A skill is a set of instructions the assistant loads when it is relevant. Only the name and description are
            given to it up front - the instructions are read on demand.
          </DialogDescription>
        </DialogHeader>
        <form
          id="skill-editor-form"
          className="flex min-h-0 flex-1 flex-col gap-5 overflow-y-auto p-6"
          onSubmit={(e) => {
            e.preventDefault();
            if (canSave) save.mutate();
          }}
        >
          <Field id="skill-name" label="Name">
            <Input
              id="skill-name"
              className="font-mono"
              placeholder="Enter a short name"
              value={name}
              disabled={editing}
              onChange={(e) => setName(e.target.value)}
            />
            {editing ? (
              <p className="text-xs text-muted-foreground">Names cannot be changed - delete and recreate instead.</p>
            ) : name !== "" && !nameValid ? (
              <p className="text-xs text-destructive" data-slot="name-error">
                Use lowercase letters, numbers and single hyphens.
              </p>
            ) : null}
          </Field>
          <div className="flex flex-col gap-2">
            <div className="flex items-center justify-between">
              <Label htmlFor="skill-description">Description</Label>
              <span
                data-slot="description-counter"
                className={cn("text-xs tabular-nums", tooLong ? "text-destructive" : "text-muted-foreground")}
              >
                {description.length}/{DESCRIPTION_LIMIT}
              </span>
            </div>
            <Input
              id="skill-description"
              placeholder="Enter a short description"
              value={description}
              onChange={(e) => setDescription(e.target.value)}
            />
            <p className="text-xs text-muted-foreground">Shown to the assistant on every message. Keep it to one line.</p>
          </div>
          <Field id="skill-content" label="Instructions">
            <Textarea
              id="skill-content"
              rows={12}
              className="font-mono"
              placeholder="Enter the instructions for this skill"
              value={content}
              onChange={(e) => setContent(e.target.value)}
            />
            <p className="text-xs text-muted-foreground">
              Markdown. Loaded only when the assistant decides the skill is relevant, so length here is far cheaper than
              in the description.
            </p>
          </Field>
          <Field id="skill-tags" label="Tags">
            <Input
              id="skill-tags"
              placeholder="Enter tags, separated by commas"
              value={tags}
              onChange={(e) => setTags(e.target.value)}
            />
          </Field>
          <div className="flex items-center justify-between gap-4 rounded-lg border p-4">
            <div className="flex flex-col gap-1">
              <Label htmlFor="skill-enabled">Enabled</Label>
              <p className="text-xs text-muted-foreground">Disabled skills are kept but never offered to the assistant.</p>
            </div>
            <Switch id="skill-enabled" checked={enabled} onCheckedChange={setEnabled} />
          </div>
        </form>
        <DialogFooter className="gap-2 border-t p-6">
          <Button type="button" variant="outline" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button type="submit" form="skill-editor-form" disabled={!canSave}>
            {save.isPending ? "Saving…" : editing ? "Save" : "Create"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
