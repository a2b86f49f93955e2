import { memo, useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { LoaderCircle } from "lucide-react";
import { chatCompletions, errorText, listModels, playgroundStreamStart, stopChatStream, type PlaygroundStreamEvent } from "../chat/api";
import { compareModelIds, isBoxModel, parseModelList, type ChatModel } from "../chat/models";
import {
  Button,
  Card,
  CardContent,
  CardHeader,
  CardTitle,
  Input,
  Field,
  Select,
  SelectContent,
  SelectGroup,
  SelectItem,
  SelectLabel,
  SelectTrigger,
  SelectValue,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  Textarea,
} from "../shell/ui";
import { BOX_UNREACHABLE, isUnreachable, streamErrorText } from "../shell/command";
import { useStreamClient } from "../shell/stream-client";
import { useSubmit } from "../shell/submit";
import { endpointBoxQueryOptions } from "./api";
import { buildPlaygroundBody, codeSamples, parseCompletion, playgroundEndpoint, playgroundErrorText } from "./playground";

type SampleKind = keyof ReturnType<typeof codeSamples>;
import { writeClipboard } from "./widgets";

export function ModelSelectItems({ models }: { models: ChatModel[] }) {
  const own = models.filter(isBoxModel).sort(compareModelIds);
  const others = models.filter((m) => !isBoxModel(m)).sort(compareModelIds);
  const item = (m: ChatModel) => (
    <SelectItem key={m.id} value={m.id} title={m.id}>
      {m.id}
    </SelectItem>
  );
  if (others.length === 0) return <>{own.map(item)}</>;
  return (
    <>
      {own.length ? (
        <SelectGroup>
          <SelectLabel>Dizad Ado</SelectLabel>
          {own.map(item)}
        </SelectGroup>
      ) : null}
      <SelectGroup>
        <SelectLabel>Third-party models</SelectLabel>
        {others.map(item)}
      </SelectGroup>
    </>
  );
}

const SAMPLE_TABS = [
  { value: "curl", label: "cURL" },
  { value: "python", label: "Python" },
  { value: "anthropic", label: "Anthropic" },
  { value: "javascript", label: "JS" },
] as const;

function Spinner({ text }: { text: string }) {
  return (
    <span className="flex items-center gap-2 text-sm text-muted-foreground">
      <LoaderCircle className="h-4 w-4 animate-spin" />
      {text}
    </span>
  );
}

interface PlaygroundRequest {
  model: string;
  systemPrompt: string;
  userMessage: string;
  temperature: string;
  maxTokens: string;
  thinking: boolean;
  streaming: boolean;
}

interface PlaygroundScreen {
  request: PlaygroundRequest;
  models: ChatModel[];
  modelsLoading: boolean;
  modelsError: string | null;
  /** The answer streamed so far, and its reasoning. */
  answer: string;
  reasoning: string;
  /** The whole reply of a request sent without streaming. */
  reply: unknown;
  requestError: string | null;
}

type PlaygroundAction =
  | { type: "field"; change: Partial<PlaygroundRequest> }
  | { type: "modelsLoaded"; models: ChatModel[] }
  | { type: "modelsFailed"; error: string }
  | { type: "sent" }
  | { type: "answer"; update: (answer: string) => string }
  | { type: "reasoning"; update: (reasoning: string) => string }
  | { type: "reply"; reply: unknown }
  | { type: "requestError"; error: string | null };

const playgroundStart: PlaygroundScreen = {
  request: {
    model: "",
    systemPrompt: "",
    userMessage: "",
    temperature: "0.7",
    maxTokens: "1024",
    thinking: false,
    streaming: true,
  },
  models: [],
  modelsLoading: true,
  modelsError: null,
  answer: "",
  reasoning: "",
  reply: null,
  requestError: null,
};

function playgroundReducer(state: PlaygroundScreen, action: PlaygroundAction): PlaygroundScreen {
  switch (action.type) {
    case "field":
      return { ...state, request: { ...state.request, ...action.change } };
    case "modelsLoaded":
      return {
        ...state,
        models: action.models,
        request: action.models.length ? { ...state.request, model: action.models[0].id } : state.request,
        modelsLoading: false,
      };
    case "modelsFailed":
      return { ...state, modelsError: action.error, modelsLoading: false };
    case "sent":
      return { ...state, requestError: null, reply: null, answer: "", reasoning: "" };
    case "answer":
      return { ...state, answer: action.update(state.answer) };
    case "reasoning":
      return { ...state, reasoning: action.update(state.reasoning) };
    case "reply":
      return { ...state, reply: action.reply };
    case "requestError":
      return { ...state, requestError: action.error };
  }
}

/** Try the box's models with a request of one's own, streamed or whole, and copy it as code. */
export function PlaygroundPage() {
  const [screen, dispatch] = useReducer(playgroundReducer, playgroundStart);
  const { request, models, modelsLoading, modelsError, answer, reasoning, reply, requestError } = screen;
  const { model, systemPrompt, userMessage, temperature, maxTokens, thinking, streaming } = request;
  const setAnswer = (update: (answer: string) => string) => dispatch({ type: "answer", update });
  const setReasoning = (update: (reasoning: string) => string) => dispatch({ type: "reasoning", update });
  const setRequestError = (error: string | null) => dispatch({ type: "requestError", error });
  const whole = useSubmit();
  const sendingWhole = whole.busy;
  // The streamed answer: the late messages of a stopped stream never touch (or end) a newer one.
  const client = useStreamClient<PlaygroundStreamEvent>(stopChatStream);
  const streamedSend = client.busy;
  const sending = sendingWhole || streamedSend;

  const box = useQuery(endpointBoxQueryOptions());

  useEffect(() => {
    let gone = false;
    listModels().then(
      (r) => {
        if (!gone) dispatch({ type: "modelsLoaded", models: parseModelList(r) });
      },
      (err) => {
        if (!gone)
          dispatch({ type: "modelsFailed", error: isUnreachable(err) ? BOX_UNREACHABLE : errorText(err, "Could not load models.") });
      },
    );
    return () => {
      gone = true;
    };
  }, []);

  const body = useMemo(
    () => buildPlaygroundBody(model, systemPrompt, userMessage, temperature, maxTokens, thinking, streaming),
    [model, systemPrompt, userMessage, temperature, maxTokens, thinking, streaming],
  );
  const endpoint = playgroundEndpoint(box.data);
  // A keystroke changes one field: the parts of the page it does not touch are not drawn again.
  const onChange = useCallback((change: Partial<PlaygroundRequest>) => dispatch({ type: "field", change }), []);
  const canSend = model !== "" && userMessage.trim() !== "" && !sending && !modelsLoading;

  const send = async () => {
    if (!canSend) return;
    dispatch({ type: "sent" });
    if (!streaming) {
      await whole.run(
        async () => dispatch({ type: "reply", reply: await chatCompletions(body) }),
        (err) => setRequestError(playgroundErrorText(err)),
      );
      return;
    }
    const run = client.begin({
      onEvents: (events) => {
        let text = "";
        let thought = "";
        for (const event of events) {
          if (event.type === "stream" && typeof event.content === "string") text += event.content;
          else if (event.type === "reasoning" && typeof event.reasoning_content === "string") thought += event.reasoning_content;
          else if (event.type === "error") setRequestError(streamErrorText(event, "The response failed."));
        }
        if (text) setAnswer((a) => a + text);
        if (thought) setReasoning((r) => r + thought);
      },
    });
    try {
      await client.open(run, playgroundStreamStart(body));
    } catch (err) {
      if (client.isLatest(run)) setRequestError(playgroundErrorText(err));
    }
  };

  const stop = () => void client.stop();

  // The output's tab: the request's code is passed on only while a code tab shows it, so a
  // keystroke on the response tab draws the request's card alone.
  const [tab, setTab] = useState("response");
  const hasOutput = reply !== null || answer !== "" || reasoning !== "";
  const waitingText = streaming ? "Waiting for the first token…" : "Waiting for the model…";
  const topError = modelsError ?? requestError;

  return (
    <div className="mx-auto flex h-full min-h-0 w-full max-w-6xl flex-col gap-4" data-page="playground">
      {topError ? (
        <div role="alert" className="rounded-md border border-destructive/50 bg-destructive/10 px-3 py-2 text-sm text-destructive">
          {topError}
        </div>
      ) : null}
      <div className="grid min-h-0 flex-1 gap-4 lg:grid-cols-2">
        <RequestCard
          request={request}
          models={models}
          modelsLoading={modelsLoading}
          sending={sending}
          streamedSend={streamedSend}
          canSend={canSend}
          waiting={sending && answer === "" ? waitingText : null}
          onChange={onChange}
          onSend={() => void send()}
          onStop={stop}
        />
        <OutputCard
          hasOutput={hasOutput}
          sending={sending}
          waitingText={waitingText}
          answer={answer}
          reasoning={reasoning}
          reply={reply}
          body={tab === "response" ? null : body}
          endpoint={endpoint}
          tab={tab}
          onTab={setTab}
        />
      </div>
    </div>
  );
}

const ModelField = memo(function ModelField({
  model,
  models,
  modelsLoading,
  onChange,
}: {
  model: string;
  models: ChatModel[];
  modelsLoading: boolean;
  onChange: (change: Partial<PlaygroundRequest>) => void;
}) {
  return (
    <Field id="pg-model" label="Model">
      {modelsLoading ? (
        <span className="text-sm text-muted-foreground">Loading models…</span>
      ) : models.length === 0 ? (
        <span className="text-sm text-muted-foreground">No models loaded on your Dizad Ado.</span>
      ) : (
        <Select value={model} onValueChange={(value) => onChange({ model: value })}>
          <SelectTrigger id="pg-model" title={model}>
            <SelectValue placeholder="Select a model" />
          </SelectTrigger>
          <SelectContent>
            <ModelSelectItems models={models} />
          </SelectContent>
        </Select>
      )}
    </Field>
  );
});

/**
 * One of the request's text fields: a multi-line one when given `rows`, else a number. Drawn again
 * only when its own value changes, so a keystroke draws its field alone.
 */
const TextField = memo(function TextField({
  id,
  label,
  field,
  value,
  onChange,
  rows,
  step,
  placeholder,
}: {
  id: string;
  label: string;
  field: "systemPrompt" | "userMessage" | "temperature" | "maxTokens";
  value: string;
  onChange: (change: Partial<PlaygroundRequest>) => void;
  rows?: number;
  step?: number;
  placeholder: string;
}) {
  return (
    <Field id={id} label={label}>
      {rows ? (
        <Textarea
          id={id}
          rows={rows}
          className={rows > 2 ? "resize-y" : "resize-none"}
          placeholder={placeholder}
          value={value}
          onChange={(e) => onChange({ [field]: e.target.value })}
        />
      ) : (
        <Input id={id} type="number" step={step} placeholder={placeholder} value={value} onChange={(e) => onChange({ [field]: e.target.value })} />
      )}
    </Field>
  );
});

const OnOffField = memo(function OnOffField({
  id,
  label,
  on,
  field,
  disabled,
  onChange,
}: {
  id: string;
  label: string;
  on: boolean;
  field: "thinking" | "streaming";
  disabled?: boolean;
  onChange: (change: Partial<PlaygroundRequest>) => void;
}) {
  return (
    <Field id={id} label={label}>
      <Select value={on ? "on" : "off"} onValueChange={(v) => onChange({ [field]: v === "on" })} disabled={disabled}>
        <SelectTrigger id={id}>
          <SelectValue />
        </SelectTrigger>
        <SelectContent>
          <SelectItem value="on">On</SelectItem>
          <SelectItem value="off">Off</SelectItem>
        </SelectContent>
      </Select>
    </Field>
  );
});

/** The request: model, prompts, sampling and the send or stop button. */
function RequestCard({
  request,
  models,
  modelsLoading,
  sending,
  streamedSend,
  canSend,
  waiting,
  onChange,
  onSend,
  onStop,
}: {
  request: PlaygroundRequest;
  models: ChatModel[];
  modelsLoading: boolean;
  sending: boolean;
  streamedSend: boolean;
  canSend: boolean;
  waiting: string | null;
  onChange: (change: Partial<PlaygroundRequest>) => void;
  onSend: () => void;
  onStop: () => void;
}) {
  const { model, systemPrompt, userMessage, temperature, maxTokens, thinking, streaming } = request;
  return (
    <Card className="flex min-h-0 flex-col overflow-y-auto">
      <CardHeader>
        <CardTitle className="text-base">Request</CardTitle>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        <ModelField model={model} models={models} modelsLoading={modelsLoading} onChange={onChange} />
        <TextField id="pg-system" label="System prompt" field="systemPrompt" value={systemPrompt} onChange={onChange} rows={2} placeholder="Enter instructions for the model" />
        <TextField id="pg-user" label="User message" field="userMessage" value={userMessage} onChange={onChange} rows={3} placeholder="Ask the model something…" />
        <div className="grid grid-cols-2 gap-4">
          <TextField id="pg-temperature" label="Temperature" field="temperature" value={temperature} onChange={onChange} step={0.1} placeholder="Enter a temperature" />
          <TextField id="pg-max-tokens" label="Max tokens" field="maxTokens" value={maxTokens} onChange={onChange} placeholder="Enter the maximum tokens" />
        </div>
        <div className="grid grid-cols-2 gap-4">
          <OnOffField id="pg-thinking" label="Thinking" on={thinking} field="thinking" onChange={onChange} />
          <OnOffField id="pg-streaming" label="Streaming" on={streaming} field="streaming" disabled={sending} onChange={onChange} />
        </div>
        <div className="flex items-center gap-3">
          {streamedSend ? (
            <Button variant="secondary" onClick={onStop}>
              Stop
            </Button>
          ) : (
            <Button disabled={!canSend} onClick={onSend}>
              Send
            </Button>
          )}
          {waiting !== null ? <Spinner text={waiting} /> : null}
        </div>
      </CardContent>
    </Card>
  );
}

/** The output: the answer (streamed or whole) and the request as code to copy. */
const OutputCard = memo(function OutputCard({
  hasOutput,
  sending,
  waitingText,
  answer,
  reasoning,
  reply,
  body,
  endpoint,
  tab,
  onTab,
}: {
  hasOutput: boolean;
  sending: boolean;
  waitingText: string;
  answer: string;
  reasoning: string;
  reply: unknown;
  body: unknown;
  endpoint: string;
  tab: string;
  onTab: (tab: string) => void;
}) {
  // Only the sample in view is written out again as the request changes.
  const samples = useMemo(() => (tab === "response" || body === null ? null : codeSamples(body, endpoint)), [tab, body, endpoint]);
  const [copiedTab, setCopiedTab] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );

  const copySample = async (tab: string, text: string) => {
    if (!(await writeClipboard(text))) return;
    setCopiedTab(tab);
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopiedTab(null), 1500);
  };

  return (
    <Card className="flex min-h-0 flex-col overflow-y-auto">
      <CardHeader>
        <CardTitle className="text-base">Output</CardTitle>
      </CardHeader>
      <CardContent className="min-h-0 flex-1">
        <Tabs value={tab} onValueChange={onTab}>
          <TabsList className="h-auto flex-wrap justify-start">
            <TabsTrigger value="response">Response</TabsTrigger>
            {SAMPLE_TABS.map((t) => (
              <TabsTrigger key={t.value} value={t.value}>
                {t.label}
              </TabsTrigger>
            ))}
          </TabsList>
          <TabsContent value="response" className="pt-3">
            <ResponsePane
              hasOutput={hasOutput}
              sending={sending}
              waitingText={waitingText}
              answer={answer}
              reasoning={reasoning}
              reply={reply}
            />
          </TabsContent>
          {SAMPLE_TABS.map((t) => (
            <TabsContent key={t.value} value={t.value} className="flex flex-col gap-2 pt-3">
              <div>
                <Button size="sm" variant="outline" onClick={() => samples && void copySample(t.value, samples[t.value])}>
                  {copiedTab === t.value ? "Copied" : "Copy"}
                </Button>
              </div>
              <pre
                data-testid={`sample-${t.value}`}
                className="whitespace-pre-wrap break-words rounded-md bg-muted p-3 font-mono text-xs"
              >
                {samples?.[t.value as SampleKind]}
              </pre>
            </TabsContent>
          ))}
        </Tabs>
      </CardContent>
    </Card>
  );
});

/** The answer of the last request, or what it waits for. */
const ResponsePane = memo(function ResponsePane({
  hasOutput,
  sending,
  waitingText,
  answer,
  reasoning,
  reply,
}: {
  hasOutput: boolean;
  sending: boolean;
  waitingText: string;
  answer: string;
  reasoning: string;
  reply: unknown;
}) {
  const shown = reply === null ? { text: answer, reasoning, finishReason: null } : parseCompletion(reply);
  return !hasOutput ? (
    <p className="text-sm text-muted-foreground">{sending ? waitingText : "Send a request to see the result."}</p>
  ) : (
    <div className="flex flex-col gap-3">
      <div className="no-ligatures max-w-[85%] self-start rounded-lg bg-muted px-4 py-3 text-sm" data-testid="playground-answer">
        {shown.reasoning ? (
          <details className="mb-2">
            <summary className="cursor-pointer text-xs text-muted-foreground">Thinking</summary>
            <pre className="whitespace-pre-wrap text-xs text-muted-foreground">{shown.reasoning}</pre>
          </details>
        ) : null}
        {shown.text ? (
          <p className="whitespace-pre-wrap">{shown.text}</p>
        ) : sending ? (
          <Spinner text="Thinking…" />
        ) : (
          <p className="text-muted-foreground">The model returned no content.</p>
        )}
        {!shown.text && shown.finishReason === "length" ? (
          <p className="mt-2 text-xs text-amber-600 dark:text-amber-500">
            The token budget ran out before the model answered. Raise <strong>Max tokens</strong> - thinking
            and answer share the same budget.
          </p>
        ) : null}
      </div>
      {reply === null ? (
        <p className="text-xs text-muted-foreground">
          Streamed as server-sent events. Turn Streaming off to see the single JSON body.
        </p>
      ) : (
        <details>
          <summary className="cursor-pointer text-xs text-muted-foreground">Raw response</summary>
          <pre className="mt-2 overflow-x-auto whitespace-pre-wrap break-all rounded-md bg-muted p-3 font-mono text-xs">
            {JSON.stringify(reply, null, 2)}
          </pre>
        </details>
      )}
    </div>
  );
});
