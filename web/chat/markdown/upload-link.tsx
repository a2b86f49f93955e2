// A link in an answer to a file on the box, drawn as a button that saves the file.
import { useState, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Download, Loader2 } from "lucide-react";
import { toast } from "sonner";
import { resolveUploadLink, uploadLinkLabel, uploadSaveErrorText } from "./text";
import { chatKeys, uploadsQueryOptions } from "../api";
import { saveUpload, type UploadList } from "../uploads";

function messageOf(e: unknown): string {
  const m = typeof e === "object" && e !== null ? (e as { message?: unknown }).message : undefined;
  return typeof m === "string" ? m : "";
}

export function UploadLinkButton({ uploadId, children }: { uploadId: string; children?: ReactNode }) {
  const queryClient = useQueryClient();
  const label = typeof children === "string" ? uploadLinkLabel(children) : null;
  // refetched whenever a button mounts: the list may have changed since the answer was written
  const { data } = useQuery(uploadsQueryOptions(0));
  const [saving, setSaving] = useState(false);
  const shown = resolveUploadLink(uploadId, label, data?.data ?? []);

  const save = async () => {
    if (saving) return;
    setSaving(true);
    try {
      const list =
        queryClient.getQueryData<UploadList>(chatKeys.uploads) ?? (await queryClient.fetchQuery(uploadsQueryOptions()));
      const target = resolveUploadLink(uploadId, label, list?.data ?? []);
      await saveUpload({ id: target.id });
    } catch (e) {
      toast.error(uploadSaveErrorText(messageOf(e)));
    } finally {
      setSaving(false);
    }
  };

  return (
    <button
      type="button"
      data-slot="upload-link"
      disabled={saving}
      onClick={() => void save()}
      className="mx-0.5 inline-flex max-w-full items-center gap-1.5 rounded-md border bg-muted px-2 py-0.5 align-baseline text-sm font-normal text-foreground transition-colors hover:bg-accent disabled:opacity-70"
    >
      {saving ? (
        <Loader2 className="h-3.5 w-3.5 shrink-0 animate-spin" aria-hidden="true" />
      ) : (
        <Download className="h-3.5 w-3.5 shrink-0" aria-hidden="true" />
      )}
      <span className="max-w-[16rem] truncate">{shown.filename}</span>
    </button>
  );
}
