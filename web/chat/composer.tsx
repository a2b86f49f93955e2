// The input area of the chat page: a growing text box, attachments uploaded as soon as they
// are chosen or dropped, web search, the model menu with extended reasoning, send and stop.
import { useEffect, useLayoutEffect, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import { ArrowUp, Globe, LoaderCircle, Square, X } from "lucide-react";
import { Button, PaperclipIcon, brandGradient } from "../shell/ui";
import { cn } from "../shell/utils";
import { listModels } from "./api";
import { useComposerDraft, type ComposerDraft } from "./composer-draft";
import { ATTACHED_FILES } from "./messages";
import { ModelPicker } from "./model-menu";
import { parseModelList, type ChatModel } from "./models";
import { formatBytes } from "./uploads";

export const TEXTAREA_MIN_PX = 40;
export const TEXTAREA_MAX_PX = 250;

export interface ChatComposerProps {
  disabled: boolean;
  isStreaming: boolean;
  threadId: string | null;
  modelId: string | null;
  onModelChange: (modelId: string) => void;
  enableReasoning: boolean;
  onThinkingChange: (on: boolean) => void;
  searchAvailable: boolean;
  enableSearch: boolean;
  onSearchChange: (on: boolean) => void;
  onSubmit: (text: string, uploadIds: string[]) => void;
  onStop: () => void;
  showDisclaimer?: boolean;
  /** The text and chips, when they are kept outside the composer (else it keeps its own). */
  draft?: ComposerDraft;
  /** An incognito chat's composer: a removed file is deleted for good. */
  incognito?: boolean;
  /** The text box takes the focus when the composer appears and each time this changes. */
  focusKey?: number;
}

export function ChatComposer({
  disabled,
  isStreaming,
  threadId,
  modelId,
  onModelChange,
  enableReasoning,
  onThinkingChange,
  searchAvailable,
  enableSearch,
  onSearchChange,
  onSubmit,
  onStop,
  showDisclaimer = false,
  draft,
  incognito = false,
  focusKey = 0,
}: ChatComposerProps) {
  const own = useComposerDraft(incognito);
  const { text, setText, chips, addFiles: addDraftFiles, removeChip: removeDraftChip, clear } = draft ?? own;
  const [dragging, setDragging] = useState(false);
  const [models, setModels] = useState<ChatModel[]>([]);
  const [modelsLoading, setModelsLoading] = useState(true);
  const [menuOpen, setMenuOpen] = useState(false);
  const textareaRef = useRef<HTMLTextAreaElement | null>(null);
  const fileRef = useRef<HTMLInputElement | null>(null);
  const loadGen = useRef(0);

  // The model list: when first shown and each time the popover opens or closes.
  useEffect(() => {
    const gen = ++loadGen.current;
    listModels().then(
      (reply) => {
        if (gen === loadGen.current) setModels(parseModelList(reply));
      },
      () => undefined,
    ).finally(() => setModelsLoading(false));
  }, [menuOpen]);

  // A chat needs a model: the first of the box's reply until one is chosen.
  useEffect(() => {
    if (!modelId && models.length) onModelChange(models[0].id);
  }, [modelId, models, onModelChange]);

  // Keys typed as the chat appears (after signing in, "New chat") land in the text box.
  useEffect(() => {
    textareaRef.current?.focus();
  }, [focusKey]);

  // The text box grows with its text, between its smallest and largest height.
  useLayoutEffect(() => {
    const el = textareaRef.current;
    if (!el) return;
    el.style.height = "auto";
    const natural = el.scrollHeight;
    el.style.height = `${Math.min(Math.max(natural, TEXTAREA_MIN_PX), TEXTAREA_MAX_PX)}px`;
    el.style.overflowY = natural > TEXTAREA_MAX_PX ? "auto" : "hidden";
  }, [text]);

  const addFiles = (files: File[]) => addDraftFiles(files, threadId);
  const removeChip = (chip: (typeof chips)[number]) => removeDraftChip(chip, incognito);

  const uploading = chips.some((c) => c.status === "uploading");
  const ready = chips.filter((c) => c.status === "ready" && c.upload);
  const trimmed = text.trim();
  const canSend = !disabled && !uploading && (trimmed !== "" || ready.length > 0);

  const send = () => {
    if (!canSend) return;
    onSubmit(trimmed || ATTACHED_FILES, ready.map((c) => c.upload!.id));
    clear();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    send();
  };

  const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");
  const onDragOver = (e: DragEvent) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    if (!dragging) setDragging(true);
  };
  const onDragLeave = (e: DragEvent) => {
    if (e.currentTarget.contains(e.relatedTarget as Node | null)) return;
    setDragging(false);
  };
  const onDrop = (e: DragEvent) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    setDragging(false);
    void addFiles(Array.from(e.dataTransfer.files));
  };

  const blocked = disabled || isStreaming;
  return (
    <div
      data-slot="chat-composer"
      className="mx-auto w-full max-w-3xl"
      onDragOver={onDragOver}
      onDragEnter={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
    >
      {chips.length ? (
        <div data-slot="composer-chips" className="mb-2 flex flex-wrap gap-1.5">
          {chips.map((chip) => (
            <div
              key={chip.id}
              data-slot="composer-chip"
              data-status={chip.status}
              title={chip.status === "error" ? chip.error : chip.name}
              className={cn(
                "flex max-w-[260px] items-center gap-1.5 rounded-lg border bg-muted/60 px-2 py-1 text-xs",
                chip.status === "error" && "border-destructive/50 bg-destructive/10 text-destructive",
              )}
            >
              {chip.status === "uploading" ? (
                // Turned in twelve steps a second rather than at every frame: each turn redraws
                // the page, and a smooth turn took the web process and the shell most of a core
                // away from the upload it shows.
                <LoaderCircle aria-hidden className="h-3.5 w-3.5 shrink-0 animate-spin [animation-timing-function:steps(12)]" />
              ) : (
                <PaperclipIcon className="h-3.5 w-3.5 shrink-0" />
              )}
              <span className="min-w-0 truncate">{chip.name}</span>
              <span className="shrink-0 text-muted-foreground">{formatBytes(chip.size)}</span>
              <button
                type="button"
                aria-label={`Remove ${chip.name}`}
                onClick={() => removeChip(chip)}
                className="shrink-0 rounded-sm opacity-70 hover:opacity-100"
              >
                <X aria-hidden className="h-3.5 w-3.5" />
              </button>
            </div>
          ))}
        </div>
      ) : null}
      <div
        data-slot="composer-box"
        data-dragging={dragging ? "" : undefined}
        className={cn("rounded-2xl p-[2px]", dragging && "ring-2 ring-ring ring-offset-2 ring-offset-background")}
        style={{ background: brandGradient }}
      >
        <div className="rounded-[calc(1rem-2px)] bg-background px-3 pb-2 pt-3">
          <textarea
            ref={textareaRef}
            data-slot="composer-input"
            rows={1}
            value={text}
            disabled={disabled}
            placeholder="Ask me anything"
            onChange={(e) => setText(e.target.value)}
            onKeyDown={onKeyDown}
            className="block w-full resize-none bg-transparent px-1 text-[15px] leading-6 outline-none placeholder:text-muted-foreground disabled:cursor-not-allowed disabled:opacity-60"
            style={{ minHeight: TEXTAREA_MIN_PX, maxHeight: TEXTAREA_MAX_PX }}
          />
          <div className="mt-2 flex items-center gap-1">
            <input
              ref={fileRef}
              type="file"
              multiple
              hidden
              data-slot="composer-file-input"
              onChange={(e) => {
                const files = Array.from(e.target.files ?? []);
                e.target.value = "";
                void addFiles(files);
              }}
            />
            <Button
              type="button"
              variant="ghost"
              size="icon"
              className="h-8 w-8"
              title="Attach file"
              aria-label="Attach file"
              disabled={blocked}
              onClick={() => fileRef.current?.click()}
            >
              <PaperclipIcon />
              <span className="sr-only">Add attachment</span>
            </Button>
            {searchAvailable ? (
              <Button
                type="button"
                variant="ghost"
                size="icon"
                data-slot="composer-search"
                className={cn("h-8 w-8", enableSearch && "bg-accent text-sky-600 dark:text-sky-400")}
                aria-pressed={enableSearch}
                title={enableSearch ? "Web search on - the assistant will look things up" : "Web search off"}
                aria-label={enableSearch ? "Web search on" : "Web search off"}
                disabled={blocked}
                onClick={() => onSearchChange(!enableSearch)}
              >
                <Globe />
                <span className="sr-only">{enableSearch ? "Turn web search off" : "Turn web search on"}</span>
              </Button>
            ) : null}
            <div className="ml-auto flex items-center gap-1">
              <ModelPicker
                models={models}
                modelId={modelId}
                onPick={onModelChange}
                open={menuOpen}
                onOpenChange={setMenuOpen}
                loading={modelsLoading}
                enableReasoning={enableReasoning}
                onThinkingChange={onThinkingChange}
              />
              {isStreaming ? (
                <Button
                  type="button"
                  size="icon"
                  data-slot="composer-stop"
                  className="h-8 w-8 rounded-full"
                  aria-label="Stop"
                  title="Stop"
                  onClick={onStop}
                >
                  <Square className="fill-current" />
                </Button>
              ) : (
                <Button
                  type="button"
                  size="icon"
                  data-slot="composer-send"
                  className="h-8 w-8 rounded-full"
                  aria-label="Send"
                  title="Send"
                  disabled={!canSend}
                  onClick={send}
                >
                  <ArrowUp />
                </Button>
              )}
            </div>
          </div>
        </div>
      </div>
      {showDisclaimer ? (
        <p data-slot="composer-disclaimer" className="mt-2 text-center text-xs text-muted-foreground">
          Orvik can make mistakes. Please check answers.
        </p>
      ) : null}
    </div>
  );
}
