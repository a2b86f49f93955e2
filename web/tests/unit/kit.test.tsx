import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import * as React from "react";
import * as Kit from "../../shell/ui";
import {
  BrandMark,
  Button,
  OnboardingSteps,
  PasswordInput,
  Badge,
  Toaster,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  Label,
  Popover,
  PopoverAnchor,
  PopoverContent,
  PopoverTrigger,
  Select,
  SelectTrigger,
  SelectValue,
  Switch,
} from "../../shell/ui";
import { slotName } from "../../shell/ui/styled";

const slot = (name: string, root: ParentNode = document) => root.querySelector(`[data-slot="${name}"]`);
const slots = (name: string, root: ParentNode = document) => [...root.querySelectorAll(`[data-slot="${name}"]`)];
import { ThemeProvider, useTheme, readStoredTheme } from "../../shell/theme";
import { toast } from "sonner";
import { callsOf, installFakeIpc } from "./fake-ipc";

describe("OnboardingSteps", () => {
  it("without step shows no header", () => {
    render(<OnboardingSteps onStepClick={() => undefined}>child</OnboardingSteps>);
    expect(slot("onboarding-steps")).toBeNull();
    expect(screen.queryAllByRole("button")).toHaveLength(0);
  });

  it.each([
    [1, []],
    [2, ["Go back to step 1"]],
    [3, ["Go back to step 1", "Go back to step 2"]],
  ] as const)("step %i makes only earlier steps clickable", (step, labels) => {
    render(<OnboardingSteps step={step} onStepClick={() => undefined} />);
    expect(screen.queryAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual(labels);
  });

  it("step 2 draws states and bars", () => {
    const { container } = render(<OnboardingSteps step={2} />);
    const states = slots("onboarding-step", container).map((e) => e.getAttribute("data-state"));
    expect(states).toEqual(["completed", "current", "upcoming"]);
    const circles = slots("onboarding-step-circle", container);
    expect(circles.map((c) => (c.querySelector("svg") ? "check" : c.textContent))).toEqual(["check", "2", "3"]);
    expect(circles.map((c) => c.className.includes("bg-foreground"))).toEqual([true, true, false]);
    expect(slots("onboarding-step-label", container).map((e) => e.textContent)).toEqual([
      "Connect box",
      "Sign in",
      "Two-factor",
    ]);
    const [bar1, bar2] = slots("onboarding-bar", container);
    expect(bar1.className).toContain("bg-foreground");
    expect(bar2.className).toContain("bg-border");
    expect(screen.queryAllByRole("button")).toHaveLength(0); // no callback, nothing clickable
  });

  it("a rejecting callback still clears the busy overlay", async () => {
    let reject!: (e: unknown) => void;
    const cb = vi.fn(() => new Promise((_, r) => (reject = r)));
    render(<OnboardingSteps step={3} onStepClick={cb} />);
    fireEvent.click(screen.getByLabelText("Go back to step 1"));
    expect(slot("onboarding-busy")).toBeTruthy();
    expect(cb).toHaveBeenCalledWith(1);
    await act(async () => reject(new Error("x")));
    expect(slot("onboarding-busy")).toBeNull();
  });
});

describe("PasswordInput", () => {
  it("toggles visibility without submitting; Enter submits", () => {
    const submit = vi.fn((e: React.FormEvent) => e.preventDefault());
    render(
      <form onSubmit={submit}>
        <PasswordInput defaultValue="secret" aria-label="pw" />
        <button type="submit">go</button>
      </form>,
    );
    const input = screen.getByLabelText("pw") as HTMLInputElement;
    expect(input.type).toBe("password");
    fireEvent.click(screen.getByLabelText("Show password"));
    expect(input.type).toBe("text");
    expect(screen.getByLabelText("Hide password")).toBeTruthy();
    expect(submit).not.toHaveBeenCalled();
    fireEvent.submit(input.form!);
    expect(submit).toHaveBeenCalledTimes(1);
  });
});

describe("kit classes", () => {
  it.each([
    // component, element, one of its base classes
    ["Alert", "DIV", "rounded-lg"],
    ["AlertTitle", "H5", "font-medium"],
    ["AlertDescription", "DIV", "text-sm"],
    ["Badge", "DIV", "rounded-full"],
    ["Button", "BUTTON", "rounded-lg"],
    ["Card", "DIV", "rounded-lg"],
    ["CardHeader", "DIV", "p-6"],
    ["CardTitle", "H3", "text-2xl"],
    ["CardDescription", "P", "text-sm"],
    ["CardContent", "DIV", "pt-0"],
    ["CardFooter", "DIV", "items-center"],
    ["Input", "INPUT", "h-10"],
    ["PasswordInput", "INPUT", "pr-10"],
    ["Skeleton", "DIV", "animate-pulse"],
    ["Table", "TABLE", "caption-bottom"],
    ["TableHeader", "THEAD", "[&_tr]:border-b"],
    ["TableBody", "TBODY", "[&_tr:last-child]:border-0"],
    ["TableFooter", "TFOOT", "border-t"],
    ["TableRow", "TR", "border-b"],
    ["TableHead", "TH", "h-12"],
    ["TableCell", "TD", "p-4"],
    ["TableCaption", "CAPTION", "mt-4"],
    ["Textarea", "TEXTAREA", "min-h-20"],
  ] as const)("%s: display name, element, slot, ref and the caller's class last", (name, tag, base) => {
    const Component = (Kit as unknown as Record<string, React.ComponentType<Record<string, unknown>>>)[name];
    expect(Component.displayName ?? Component.name).toBe(name);
    const ref = React.createRef<HTMLElement>();
    const parents = { THEAD: "table", TBODY: "table", TFOOT: "table", CAPTION: "table", TR: "table tbody" }[tag as string]
      ?? (tag === "TH" || tag === "TD" ? "table tbody tr" : "");
    const element = parents
      .split(" ")
      .filter(Boolean)
      .reduceRight<React.ReactNode>(
        (child, parent) => React.createElement(parent, null, child),
        <Component ref={ref} className="kit-probe" data-probe="" />,
      );
    render(<>{element}</>);
    expect(ref.current!.tagName).toBe(tag);
    expect(ref.current!.getAttribute("data-probe")).toBe("");
    // The reference of a PasswordInput reaches its input.
    expect(ref.current!.getAttribute("data-slot")).toBe(name === "PasswordInput" ? "input" : slotName(name));
    const classes = ref.current!.className.split(" ");
    expect(classes).toContain(base);
    expect(classes.at(-1)).toBe("kit-probe");
  });

  it("every part is a plain function component (the ref comes as a property)", () => {
    const parts = Object.entries(Kit).filter(([name]) => /^[A-Z]/.test(name));
    expect(parts.length).toBeGreaterThan(40);
    for (const [name, part] of parts) expect(typeof part, name).toBe("function");
  });

  it("a caller's class wins over the size", () => {
    render(<Button className="h-12">x</Button>);
    const cls = screen.getByRole("button").className;
    expect(cls).toContain("h-12");
    expect(cls).not.toContain("h-10");
  });

  it("dialog, tabs, popover and the controls name their parts by slot", () => {
    render(
      <>
        <Tabs defaultValue="a">
          <TabsList>
            <TabsTrigger value="a">A</TabsTrigger>
          </TabsList>
          <TabsContent value="a">tab</TabsContent>
        </Tabs>
        <Label htmlFor="kit-switch">Switch</Label>
        <Switch id="kit-switch" />
        <Select>
          <SelectTrigger>
            <SelectValue placeholder="Pick" />
          </SelectTrigger>
        </Select>
        <Popover open>
          <PopoverAnchor />
          <PopoverTrigger>Open</PopoverTrigger>
          <PopoverContent>panel</PopoverContent>
        </Popover>
        <Dialog open>
          <DialogContent>
            <DialogHeader>
              <DialogTitle>Title</DialogTitle>
              <DialogDescription>Text</DialogDescription>
            </DialogHeader>
            <DialogFooter />
          </DialogContent>
        </Dialog>
      </>,
    );
    const named = new Set([...document.querySelectorAll("[data-slot]")].map((e) => e.getAttribute("data-slot")));
    for (const part of [
      "tabs",
      "tabs-list",
      "tabs-trigger",
      "tabs-content",
      "dialog-overlay",
      "dialog-content",
      "dialog-header",
      "dialog-title",
      "dialog-description",
      "dialog-footer",
      "dialog-close",
      "label",
      "switch",
      "switch-thumb",
      "select-trigger",
      "select-value",
      "popover-anchor",
      "popover-trigger",
      "popover-content",
    ]) {
      expect(named, part).toContain(part);
    }
    expect(slot("dialog-close")!.textContent).toBe("Close");
  });

  it("success badge and brand mark", () => {
    render(
      <>
        <Badge variant="success">ok</Badge>
        <BrandMark />
      </>,
    );
    expect(screen.getByText("ok").className).toContain("bg-live/10");
    const img = screen.getByAltText("Orvik");
    expect(img.className).toContain("dark:invert");
    expect(img.getAttribute("draggable")).toBe("false");
  });
});

describe("ThemeProvider", () => {
  it.each([
    [null, "system"],
    ["dark", "dark"],
    ["light", "light"],
    ["purple", "system"],
    ['{"broken"', "system"],
  ])("stored %j reads as %s", (stored, theme) => {
    if (stored !== null) localStorage.setItem("theme", stored);
    expect(readStoredTheme()).toBe(theme);
  });

  it("applies and stores the theme; the window's own parts follow it, or the desktop for system", async () => {
    const ipc = installFakeIpc({ "plugin:window|set_theme": () => null });
    localStorage.setItem("theme", "bogus");
    let api!: ReturnType<typeof useTheme>;
    function Probe() {
      api = useTheme();
      return null;
    }
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(localStorage.getItem("theme")).toBe("system");
    act(() => api.setTheme("dark"));
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(localStorage.getItem("theme")).toBe("dark");
    act(() => api.setTheme("light"));
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(document.documentElement.classList.contains("light")).toBe(true);
    act(() => api.setTheme("system"));
    await act(async () => undefined);
    expect(callsOf(ipc, "plugin:window|set_theme").map((c) => c.args)).toEqual([
      { value: null },
      { value: "dark" },
      { value: "light" },
      { value: null },
    ]);
  });

  it("toasts follow the page's theme, also when it changes while one is shown", async () => {
    localStorage.setItem("theme", "dark");
    let api!: ReturnType<typeof useTheme>;
    function Probe() {
      api = useTheme();
      return null;
    }
    render(
      <ThemeProvider>
        <Probe />
        <Toaster position="top-right" />
      </ThemeProvider>,
    );
    await act(async () => {
      toast("Orvik is up to date");
    });
    const toaster = () => document.querySelector("[data-sonner-toaster]")!;
    expect(screen.getByText("Orvik is up to date")).toBeTruthy();
    expect(toaster().getAttribute("data-sonner-theme")).toBe("dark");
    await act(async () => api.setTheme("light"));
    expect(toaster().getAttribute("data-sonner-theme")).toBe("light");
    act(() => {
      toast.dismiss();
    });
  });

  it("survives storage that throws", () => {
    const get = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readStoredTheme()).toBe("system");
    render(<ThemeProvider>ok</ThemeProvider>);
    expect(screen.getByText("ok")).toBeTruthy();
    get.mockRestore();
  });
});
