// The uploads module: the user's files on the box as the page reads and changes them. Records
// pass through as the box sends them; the query key of their one cached list is in api.ts.
import { toast } from "sonner";
import { fileBytes } from "../shell/bridge";
import { invokeCommand } from "../shell/command";

export interface UploadRecord {
  id: string;
  filename: string;
  mime: string;
  size_bytes: number;
  created_at: string;
  /** The box's text extraction: "pending", a value beginning with "ok", or another state. */
  extraction_status: string;
  /** "export" marks a file the assistant exported. */
  source?: string | null;
}

export interface UploadQuota {
  used_bytes: number;
  quota_bytes: number;
  max_upload_bytes: number;
}

/** The list reply. */
export interface UploadList {
  data?: UploadRecord[];
  quota?: UploadQuota | null;
}

export interface UploadPreview {
  filename?: string | null;
  text?: string | null;
  truncated?: boolean | null;
}

// The uploads commands pass the box's JSON on as it came: typed here, checked by nothing.
export const listUploads = () => invokeCommand("chat_uploads_list") as Promise<UploadList>;

/**
 * Uploads a file the user chose; its bytes go to the shell beside the call, read a piece at a
 * time, and the shell sends them on to the box as they arrive.
 */
export async function uploadFile(file: File, threadId?: string | null): Promise<{ data: UploadRecord }> {
  const bytes = fileBytes(file);
  return invokeCommand("chat_uploads_create", {
    filename: file.name,
    mime: file.type || "application/octet-stream",
    bytes,
    threadId: threadId ?? null,
  }) as Promise<{ data: UploadRecord }>;
}

/** The text the box extracted from an upload; null when it has none to give. */
export async function getUploadPreview(id: string): Promise<UploadPreview | null> {
  const reply = (await invokeCommand("chat_uploads_preview", { id })) as { data?: UploadPreview | null } | null;
  if (!reply || typeof reply !== "object") return null;
  return reply.data ?? null;
}

export async function deleteUpload(id: string): Promise<void> {
  await invokeCommand("chat_uploads_delete", { id });
}

export async function deleteUploadPermanent(id: string): Promise<void> {
  await invokeCommand("chat_uploads_delete_permanent", { id });
}

/** The folder's own name and the file name of a saved path (either separator). */
export function savedPathParts(path: string): { folder: string; file: string } {
  const pieces = path.split(/[/\\]/);
  return { file: pieces[pieces.length - 1] ?? "", folder: pieces.length > 1 ? pieces[pieces.length - 2] : "" };
}

/**
 * Saves an upload into the Downloads folder and offers to show it in the file manager; answers
 * the path. A failure is thrown, never shown here: the caller decides how to show it.
 */
export async function saveUpload(upload: { id: string }): Promise<string> {
  const path = await invokeCommand("chat_uploads_save", { id: upload.id });
  const { folder, file } = savedPathParts(path);
  toast.success(`Saved to ${folder}`, {
    description: file,
    classNames: { description: "truncate max-w-full" },
    action: {
      label: "Show",
      onClick: () => {
        invokeCommand("reveal_path", { path }).catch(() => undefined);
      },
    },
  });
  return path;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

/** A local id: the prefix, a hyphen and a random version-4 UUID. */
export function makeLocalId(prefix: string): string {
  return `${prefix}-${crypto.randomUUID()}`;
}

/** The share of the quota in use, 0 to 100 (0 without a quota). */
export function quotaPercent(quota: UploadQuota | null | undefined): number {
  if (!quota) return 0;
  return Math.min(100, Math.round((quota.used_bytes / Math.max(quota.quota_bytes, 1)) * 100));
}
