// The list of models in the composer's model popover.
import { Check } from "lucide-react";
import { badgeVariants } from "../shell/ui";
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
