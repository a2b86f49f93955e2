// The composer's model button with its popover: the list of models and the Think row.
import { Brain, Check, ChevronDown, Cpu } from "lucide-react";
import { Button, Popover, PopoverContent, PopoverTrigger, Switch, badgeVariants } from "../shell/ui";
import { cn } from "../shell/utils";
import { groupModels, modelInputLabels, type ChatModel } from "./models";

export interface ModelMenuProps {
  models: ChatModel[];
  modelId: string | null;
  onPick: (modelId: string) => void;
}

export function ModelMenu({ models, modelId, onPick }: ModelMenuProps) {
  return (
    <div data-slot="model-menu" className="flex flex-col gap-0.5">
      {groupModels(models).map((group) => (
        <div key={group.heading ?? "models"} className="flex flex-col gap-0.5">
          {group.heading ? (
            <div data-slot="model-menu-heading" className="px-2 pb-1 pt-2 text-xs font-medium text-muted-foreground">
              {group.heading}
            </div>
          ) : null}
          {group.models.map((model, i) => {
            const chosen = model.id === modelId;
            return (
              <button
                key={`${model.id}:${i}`}
                type="button"
                data-slot="model-menu-item"
                data-chosen={chosen ? "" : undefined}
                aria-pressed={chosen}
                onClick={() => onPick(model.id)}
                className={cn(
                  "flex w-full min-w-0 items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-accent",
                  chosen && "bg-accent font-medium",
                )}
              >
                <span className="flex h-4 w-4 shrink-0 items-center justify-center">
                  {chosen ? <Check aria-hidden className="h-3.5 w-3.5" /> : null}
                </span>
                <span className="min-w-0 flex-1 truncate" title={model.id}>
                  {model.id}
                </span>
                {modelInputLabels(model.inputs).map((label) => (
                  <span
                    key={label}
                    data-slot="model-input-badge"
                    className={cn(badgeVariants({ variant: "secondary" }), "shrink-0 px-1.5 py-0 text-[10px] font-normal")}
                  >
                    {label}
                  </span>
                ))}
              </button>
            );
          })}
        </div>
      ))}
    </div>
  );
}

export interface ModelPickerProps extends ModelMenuProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** The button waits for the first model list. */
  loading: boolean;
  enableReasoning: boolean;
  onThinkingChange: (on: boolean) => void;
}

/** The model button and, above it, the popover with the models and the Think row. */
export function ModelPicker({
  models,
  modelId,
  onPick,
  open,
  onOpenChange,
  loading,
  enableReasoning,
  onThinkingChange,
}: ModelPickerProps) {
  return (
    <Popover open={open} onOpenChange={onOpenChange}>
      <PopoverTrigger asChild>
        <Button
          type="button"
          variant="ghost"
          size="sm"
          data-slot="composer-model"
          className="h-8 max-w-[16rem] gap-1.5 px-2 text-sm font-normal text-muted-foreground"
          disabled={loading}
          title={modelId ?? undefined}
        >
          {enableReasoning ? <Brain /> : <Cpu />}
          <span className="truncate">{modelId || "Select model"}</span>
          <ChevronDown />
        </Button>
      </PopoverTrigger>
      <PopoverContent
        data-slot="model-popover"
        side="top"
        align="end"
        sideOffset={8}
        className="w-max min-w-[16rem] max-w-[28rem] rounded-xl p-1.5 shadow-lg"
      >
        <div className="max-h-[240px] overflow-y-auto">
          <ModelMenu
            models={models}
            modelId={modelId}
            onPick={(id) => {
              onPick(id);
              onOpenChange(false);
            }}
          />
        </div>
        <div className="my-1.5 h-px bg-border" />
        <div
          role="button"
          tabIndex={0}
          data-slot="think-row"
          onClick={() => onThinkingChange(!enableReasoning)}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              onThinkingChange(!enableReasoning);
            }
          }}
          className="flex cursor-pointer items-center gap-3 rounded-md px-2 py-1.5 hover:bg-accent"
        >
          <Brain aria-hidden className="h-4 w-4 shrink-0 text-muted-foreground" />
          <div className="flex-1">
            <div className="text-sm font-medium">Think</div>
            <div className="text-xs text-muted-foreground">Extended reasoning</div>
          </div>
          <Switch checked={enableReasoning} aria-label="Extended reasoning" tabIndex={-1} className="pointer-events-none" />
        </div>
      </PopoverContent>
    </Popover>
  );
}
