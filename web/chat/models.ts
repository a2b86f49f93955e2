// The box's model list as the page's menus use it: entries, whose models they are, their order
// and the kinds of input each accepts.

export interface ChatModel {
  id: string;
  owned_by?: string;
  inputs?: string[];
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The entries of a `chat_list_models` reply, in its order; anything unexpected is skipped. */
export function parseModelList(reply: unknown): ChatModel[] {
  if (!isObject(reply) || !Array.isArray(reply.data)) return [];
  const out: ChatModel[] = [];
  for (const item of reply.data) {
    if (!isObject(item) || !("id" in item)) continue;
    const id = String(item.id);
    if (!id) continue;
    const model: ChatModel = { id };
    if (typeof item.owned_by === "string") model.owned_by = item.owned_by;
    if (Array.isArray(item.input_modalities))
      model.inputs = item.input_modalities.filter((m): m is string => typeof m === "string");
    out.push(model);
  }
  return out;
}

/** True for the box's own models. */
export function isBoxModel(model: ChatModel): boolean {
  return model.id.toLowerCase().startsWith("dizadado/") || !model.owned_by || model.owned_by === "orvik";
}

const collator = new Intl.Collator("en", { sensitivity: "base" });

/** Orders two models by id: case and accents aside, digits as characters. */
export function compareModelIds(a: { id: string }, b: { id: string }): number {
  return collator.compare(a.id, b.id);
}

const INPUT_LABELS: ReadonlyArray<readonly [string, string]> = [
  ["image", "Images"],
  ["file", "PDFs"],
  ["audio", "Audio"],
  ["video", "Video"],
];

/** The badges shown beside a model for the inputs it accepts. */
export function modelInputLabels(inputs: string[] | undefined): string[] {
  if (!inputs) return [];
  const labels = INPUT_LABELS.filter(([kind]) => inputs.includes(kind)).map(([, label]) => label);
  return labels.length ? labels : ["Text only"];
}

/** A menu's groups: the box's models first, then the others', each sorted; no heading without others. */
export function groupModels(models: ChatModel[]): Array<{ heading: string | null; models: ChatModel[] }> {
  const own = models.filter(isBoxModel).sort(compareModelIds);
  const others = models.filter((m) => !isBoxModel(m)).sort(compareModelIds);
  if (!others.length) return [{ heading: null, models: own }];
  const groups: Array<{ heading: string | null; models: ChatModel[] }> = [];
  if (own.length) groups.push({ heading: "Dizad Ado", models: own });
  groups.push({ heading: "Third-party models", models: others });
  return groups;
}
