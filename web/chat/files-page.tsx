// The Files page: the user's files on the box with the quota; each can be saved or deleted.
import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Download, FileText, Loader2, Trash2 } from "lucide-react";
import { errorTextFromAnyMessage } from "../shell/command";
import {
  Badge,
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  PaperclipIcon,
} from "../shell/ui";
import { chatKeys, uploadsQueryOptions } from "./api";
import {
  deleteUpload,
  formatBytes,
  quotaPercent,
  saveUpload,
  type UploadQuota,
  type UploadRecord,
} from "./uploads";

/** The badge of a file's text extraction: shown for states other than pending and ok, never for audio or video. */
export function extractionBadge(upload: Pick<UploadRecord, "extraction_status" | "mime">): string | null {
  const status = upload.extraction_status ?? "";
  if (status.startsWith("ok") || status === "pending") return null;
  if (/^(audio|video)\//.test(upload.mime ?? "")) return null;
  return status;
}

function QuotaLine({ quota }: { quota: UploadQuota }) {
  const percent = quotaPercent(quota);
  return (
    <div className="flex flex-col gap-2" data-slot="files-quota">
      <div className="flex items-center justify-between gap-4 text-sm text-muted-foreground">
        <span>
          {formatBytes(quota.used_bytes)} of {formatBytes(quota.quota_bytes)} used
        </span>
        <span>Per-file limit: {formatBytes(quota.max_upload_bytes)}</span>
      </div>
      <div
        role="progressbar"
        aria-label={`${percent}% of quota used`}
        aria-valuenow={percent}
        aria-valuemin={0}
        aria-valuemax={100}
        className="h-1.5 overflow-hidden rounded-full bg-muted"
      >
        <div className="h-full rounded-full bg-primary transition-[width]" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

function EmptyFiles() {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 py-12 text-center" data-slot="files-empty">
      <div className="flex h-12 w-12 items-center justify-center rounded-full bg-muted">
        <PaperclipIcon className="h-6 w-6 text-muted-foreground" />
      </div>
      <h3 className="text-base font-semibold">No files yet</h3>
      <p className="max-w-sm text-sm text-muted-foreground">
        Files you attach in chat conversations appear here so you can download or delete them.
      </p>
      <p className="text-xs text-muted-foreground">Use the paperclip icon while chatting to upload a file.</p>
    </div>
  );
}

function FileRow({
  upload,
  deleting,
  onDownload,
  onDelete,
}: {
  upload: UploadRecord;
  deleting: boolean;
  onDownload: () => void;
  onDelete: () => void;
}) {
  const badge = extractionBadge(upload);
  const created = new Date(upload.created_at);
  return (
    <li className="flex items-center gap-3 px-4 py-3" data-slot="file-row">
      <FileText className="h-5 w-5 shrink-0 text-muted-foreground" aria-hidden="true" />
      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
        {/* In a narrow window the badges move under the name rather than squeezing it away. */}
        <div className="flex min-w-0 flex-wrap items-center gap-x-2 gap-y-1">
          <span className="max-w-full truncate text-sm font-medium">{upload.filename}</span>
          {upload.source === "export" ? <Badge variant="secondary">Exported</Badge> : null}
          {badge ? <Badge variant="outline">{badge}</Badge> : null}
        </div>
        <div className="truncate text-xs text-muted-foreground">
          {upload.mime} · {formatBytes(upload.size_bytes)} ·{" "}
          {Number.isNaN(created.getTime()) ? upload.created_at : created.toLocaleString()}
        </div>
      </div>
      <Button variant="ghost" size="icon" aria-label={`Download ${upload.filename}`} onClick={onDownload}>
        <Download className="h-4 w-4" />
      </Button>
      <Button variant="ghost" size="icon" aria-label={`Delete ${upload.filename}`} disabled={deleting} onClick={onDelete}>
        {deleting ? <Loader2 className="h-4 w-4 animate-spin" /> : <Trash2 className="h-4 w-4 text-destructive" />}
      </Button>
    </li>
  );
}

export function FilesPage() {
  const queryClient = useQueryClient();
  const query = useQuery(uploadsQueryOptions());
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);

  const files = query.data?.data ?? [];
  const quota = query.data?.quota ?? null;
  const error =
    actionError ?? (query.isError ? errorTextFromAnyMessage(query.error, "Could not load your files.") : null);

  const remove = async (id: string) => {
    setDeletingId(id);
    setActionError(null);
    try {
      await deleteUpload(id);
      await queryClient.invalidateQueries({ queryKey: chatKeys.uploads });
    } catch (e) {
      setActionError(errorTextFromAnyMessage(e, "Delete failed."));
    } finally {
      setDeletingId((current) => (current === id ? null : current));
    }
  };

  const download = async (upload: UploadRecord) => {
    setActionError(null);
    try {
      await saveUpload(upload);
    } catch (e) {
      setActionError(errorTextFromAnyMessage(e, "Download failed."));
    }
  };

  return (
    <div className="mx-auto flex h-full w-full max-w-[64rem] flex-col gap-4" data-page="Files">
      <p className="text-sm text-muted-foreground">
        Files attached in chat and exports from the assistant. Add new files with the paperclip in chat.
      </p>
      {error ? (
        <p className="text-sm text-destructive" role="alert" data-slot="files-error">
          {error}
        </p>
      ) : null}
      <Card className="flex min-h-0 flex-1 flex-col">
        <CardHeader>
          <CardTitle className="text-lg">Your files</CardTitle>
          <CardDescription>Stored on your Dizad Ado under your account</CardDescription>
        </CardHeader>
        <CardContent className="flex min-h-0 flex-1 flex-col gap-4">
          {quota ? <QuotaLine quota={quota} /> : null}
          <div className="min-h-0 flex-1 overflow-y-auto">
            {query.isPending ? (
              <div className="flex items-center justify-center gap-2 py-12 text-sm text-muted-foreground">
                <Loader2 className="h-4 w-4 animate-spin" />
                Loading…
              </div>
            ) : files.length === 0 ? (
              <EmptyFiles />
            ) : (
              <ul className="[&>*+*]:border-t rounded-lg border" data-slot="files-list">
                {files.map((upload) => (
                  <FileRow
                    key={upload.id}
                    upload={upload}
                    deleting={deletingId === upload.id}
                    onDownload={() => void download(upload)}
                    onDelete={() => void remove(upload.id)}
                  />
                ))}
              </ul>
            )}
          </div>
        </CardContent>
      </Card>
    </div>
  );
}
