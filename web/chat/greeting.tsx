// The greeting of an empty chat: a text for the time of day, typed out letter by letter.
import { useEffect, useState } from "react";
import { useAuth } from "../session/auth-provider";
import { BrandMark } from "../shell/ui";

type Entry = readonly [withName: string, without: string];

export const morningGreetings: readonly Entry[] = [
  ["Good morning, {name}!", "Good morning!"],
  ["Morning {name}, what's on today?", "Morning! What's on today?"],
  ["{name}, right then, shall we begin?", "Right then, shall we begin?"],
  ["What's the plan today, {name}?", "What's the plan today?"],
  ["How can I help, {name}?", "How can I help?"],
  ["Right, let's get started, {name}!", "Right, let's get started!"],
];

export const afternoonGreetings: readonly Entry[] = [
  ["Back again, {name}? Brilliant!", "Back again? Brilliant!"],
  ["Let's get this sorted, {name}!", "Let's get this sorted!"],
  ["What's on the agenda, {name}?", "What's on the agenda?"],
  ["Afternoon, {name}! Alright?", "Afternoon! Alright?"],
  ["Need a hand today, {name}?", "Need a hand today?"],
  ["Good afternoon, {name}!", "Good afternoon! How's things?"],
  ["Got any queries, {name}?", "Got any queries for me?"],
  ["How can I be of service, {name}?", "How can I be of service?"],
];

export const eveningGreetings: readonly Entry[] = [
  ["Evening {name}, back for more?", "Evening! Back for more?"],
  ["Let's carry on then, {name}!", "Let's carry on then!"],
  ["Got a question, {name}? Fire away!", "Got a question? Fire away!"],
  ["Burning the midnight oil, {name}?", "Burning the midnight oil?"],
  ["Need some help tonight, {name}?", "Need some help tonight?"],
  ["What are we tackling, {name}?", "What are we tackling?"],
];

export const HOUR_CHECK_MS = 60_000;
export const FIRST_CHARACTER_MS = 100;
export const NEXT_CHARACTER_MS = 40;

/** The first name to greet, or none when the name is missing or looks like an address. */
export function firstName(user: { name?: string | null; email?: string | null } | null | undefined): string | null {
  const name = user?.name?.trim() ?? "";
  if (!name || name === user?.email || name.includes("@")) return null;
  return name.split(/\s+/)[0] || null;
}

/** The greeting for a local hour (0 to 23): the same text for the same hour every day. */
export function greetingFor(hour: number, name: string | null): string {
  const table = hour >= 5 && hour <= 11 ? morningGreetings : hour >= 12 && hour <= 17 ? afternoonGreetings : eveningGreetings;
  const [withName, without] = table[hour % table.length];
  return name ? withName.replace("{name}", name) : without;
}

function useHour(): number {
  const [hour, setHour] = useState(() => new Date().getHours());
  useEffect(() => {
    const t = setInterval(() => setHour(new Date().getHours()), HOUR_CHECK_MS);
    return () => clearInterval(t);
  }, []);
  return hour;
}

/** How many characters of `text` show: from none, typed anew whenever the text changes. */
function useTyped(text: string): number {
  const [typed, setTyped] = useState({ text, shown: 0 });
  const shown = typed.text === text ? typed.shown : 0;
  const total = Array.from(text).length;
  useEffect(() => {
    if (shown >= total) return;
    const t = setTimeout(
      () => setTyped({ text, shown: shown + 1 }),
      shown === 0 ? FIRST_CHARACTER_MS : NEXT_CHARACTER_MS,
    );
    return () => clearTimeout(t);
  }, [text, shown, total]);
  return shown;
}

export function Greeting() {
  const { user } = useAuth();
  const hour = useHour();
  const text = greetingFor(hour, firstName(user));
  const shown = useTyped(text);
  const characters = Array.from(text);
  return (
    <div data-slot="greeting" className="flex items-center justify-center gap-3">
      <BrandMark className="h-8 w-8" alt="" />
      <h1 className="text-center text-2xl font-semibold tracking-tight sm:text-3xl" aria-label={text}>
        {characters.slice(0, shown).join("")}
        {shown < characters.length ? (
          <span
            aria-hidden
            data-slot="greeting-caret"
            className="ml-0.5 inline-block h-[1em] w-[2px] translate-y-[0.1em] animate-pulse bg-foreground"
          />
        ) : null}
      </h1>
    </div>
  );
}
