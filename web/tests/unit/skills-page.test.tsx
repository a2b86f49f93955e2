import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { toast } from "sonner";
import { createQueryClient } from "../../shell/command";
import { SkillsPage } from "../../skills/skills-page";
import { SkillEditor, splitTags } from "../../skills/skill-editor";
import { formatResourceSize } from "../../skills/skill-files";
import type { SkillOwnedView, SkillSummaryView } from "../../skills/api";
import { callsOf, installFakeIpc, type Handler } from "./fake-ipc";

const flush = async () => {
  for (let i = 0; i < 12; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};

// jsdom has no ResizeObserver; a switch inside a form measures itself with one.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

let toasts: string[] = [];
beforeEach(() => {
  toasts = [];
  for (const kind of ["success", "error", "message"] as const) {
    vi.spyOn(toast, kind).mockImplementation((text) => {
      toasts.push(String(text));
      return 0;
    });
  }
});

const skill = (over: Partial<SkillOwnedView>): SkillOwnedView => ({
  id: `id-${over.name ?? "s"}`,
  name: "s",
  description: "Does things",
  version: "1",
  tags: [],
  content: "",
  revision: 1,
  enabled: true,
  organization_id: null,
  created_by: null,
  created_at: "2026-01-01T00:00:00Z",
  updated_at: "2026-01-01T00:00:00Z",
  resources: [],
  resource_count: 0,
  ...over,
});

/** The box's own skills and catalogue, kept as the commands change them. */
function fakeSkills(own: SkillOwnedView[] = [], catalogue: SkillSummaryView[] = []) {
  const state = { own, catalogue };
  const find = (name: unknown) => state.own.find((s) => s.name === name)!;
  const handlers: Record<string, Handler> = {
    skills_list_own: () => state.own,
    skills_list: () => state.catalogue,
    skills_get_own: (a) => find(a.name),
    skills_create_own: (a) => {
      const s = skill({ ...(a as Partial<SkillOwnedView>) });
      state.own = [...state.own, s];
      return s;
    },
    skills_update_own: (a) => {
      const s = find(a.name);
      Object.assign(s, { ...a, name: s.name });
      state.own = state.own.map((x) => (x.name === s.name ? { ...s } : x));
      return s;
    },
    skills_delete_own: (a) => {
      state.own = state.own.filter((s) => s.name !== a.name);
      return null;
    },
    skills_upload_own_resource: (a) => {
      const s = find(a.name);
      const r = { id: `r${s.resources.length + 1}`, filename: a.filename as string, mime: a.mime as string, size_bytes: atob(a.bytes as string).length, sha256: "0".repeat(64) };
      s.resources = [...s.resources, r];
      s.resource_count = s.resources.length;
      state.own = state.own.map((x) => (x.name === s.name ? { ...s } : x));
      return r;
    },
    skills_delete_own_resource: (a) => {
      const s = find(a.name);
      s.resources = s.resources.filter((r) => r.id !== a.resourceId);
      return null;
    },
  };
  return { state, handlers };
}

async function renderPage(box: ReturnType<typeof fakeSkills>, extra: Record<string, Handler> = {}) {
  const ipc = installFakeIpc({ ...box.handlers, ...extra });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <SkillsPage />
    </QueryClientProvider>,
  );
  await flush();
  return ipc;
}

const editor = () => document.querySelector('[data-dialog="skill-editor"]') as HTMLElement | null;
const click = async (el: Element) => {
  fireEvent.click(el);
  await flush();
};
const type = async (id: string, value: string) => {
  fireEvent.change(document.getElementById(id)!, { target: { value } });
  await flush();
};
const row = (name: string) => document.querySelector(`tr[data-skill="${name}"]`) as HTMLElement;
// Radix tabs switch on mouse down.
const openTab = async (name: string) => {
  fireEvent.mouseDown(screen.getByRole("tab", { name }), { button: 0, ctrlKey: false });
  await flush();
};

describe("helpers", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [5 * 1024 ** 3, "5120.0 MB"],
  ])("formatResourceSize(%d) is %s", (n, text) => {
    expect(formatResourceSize(n)).toBe(text);
  });

  it("splitTags trims and drops empty entries", () => {
    expect(splitTags(" a, b ,, c ,")).toEqual(["a", "b", "c"]);
    expect(splitTags("   ")).toEqual([]);
  });
});

describe("SkillEditor", () => {
  function renderEditor(existing?: SkillOwnedView) {
    const ipc = installFakeIpc(fakeSkills(existing ? [existing] : []).handlers);
    const onOpenChange = vi.fn();
    render(
      <QueryClientProvider client={createQueryClient()}>
        <SkillEditor open onOpenChange={onOpenChange} existing={existing} />
      </QueryClientProvider>,
    );
    return { ipc, onOpenChange };
  }
  const createButton = () => within(editor()!).getByRole("button", { name: /^(Create|Save|Saving…)$/ }) as HTMLButtonElement;
  const nameNote = () => editor()!.querySelector('[data-slot="name-error"]');

  it.each(["Bad", "has space", "-lead", "trail-", "two--hyphens", "under_score"])("the name %j is refused", async (name) => {
    renderEditor();
    await type("skill-name", name);
    await type("skill-description", "ok");
    expect(nameNote()?.textContent).toBe("Use lowercase letters, numbers and single hyphens.");
    expect(createButton().disabled).toBe(true);
  });

  it.each(["a", "web-search", "v2-report-9"])("the name %j is accepted", async (name) => {
    renderEditor();
    await type("skill-name", name);
    await type("skill-description", "ok");
    expect(nameNote()).toBeNull();
    expect(createButton().disabled).toBe(false);
  });

  it("no note for an empty name, but no saving either; a blank description blocks saving", async () => {
    renderEditor();
    await type("skill-description", "ok");
    expect(nameNote()).toBeNull();
    expect(createButton().disabled).toBe(true);
    await type("skill-name", "ok");
    await type("skill-description", "   ");
    expect(createButton().disabled).toBe(true);
  });

  it("a description over 1024 characters colours the counter and can still be saved", async () => {
    const { ipc } = renderEditor();
    await type("skill-name", "long");
    await type("skill-description", "x".repeat(1100));
    const counter = editor()!.querySelector('[data-slot="description-counter"]')!;
    expect(counter.textContent).toBe("1100/1024");
    expect(counter.className).toContain("text-destructive");
    await click(createButton());
    expect(callsOf(ipc, "skills_create_own")).toHaveLength(1);
  });

  it("creating sends name, description and instructions as typed, the tags split, enabled; no version", async () => {
    const { ipc, onOpenChange } = renderEditor();
    expect(within(editor()!).getByText("New skill")).toBeTruthy();
    await type("skill-name", "release-notes");
    await type("skill-description", "  Write release notes  ");
    await type("skill-tags", " writing, ,docs ,");
    await click(within(editor()!).getByRole("switch"));
    await click(createButton());
    expect(callsOf(ipc, "skills_create_own").map((c) => c.args)).toEqual([
      { name: "release-notes", description: "  Write release notes  ", content: "", tags: ["writing", "docs"], enabled: false },
    ]);
    expect(toasts).toEqual(["Skill created"]);
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it("editing starts from the record, keeps the name and sends no name in the fields", async () => {
    const existing = skill({ name: "notes", description: "Old", content: "# Steps", tags: ["a", "b"], enabled: false });
    const { ipc } = renderEditor(existing);
    expect(within(editor()!).getByText("Edit skill")).toBeTruthy();
    const name = document.getElementById("skill-name") as HTMLInputElement;
    expect(name.disabled).toBe(true);
    expect(editor()!.textContent).toContain("Names cannot be changed - delete and recreate instead.");
    expect((document.getElementById("skill-tags") as HTMLInputElement).value).toBe("a, b");
    expect((document.getElementById("skill-content") as HTMLTextAreaElement).value).toBe("# Steps");
    await type("skill-content", "");
    await type("skill-tags", "");
    await click(within(editor()!).getByRole("button", { name: "Save" }));
    expect(callsOf(ipc, "skills_update_own").map((c) => c.args)).toEqual([
      { name: "notes", description: "Old", content: "", tags: [], enabled: false },
    ]);
    expect(toasts).toEqual(["Skill updated"]);
  });

  it("a failed save keeps the dialog and what was typed", async () => {
    const ipc = installFakeIpc({
      skills_create_own: () => {
        throw { code: "bad_request", message: "A skill with that name exists" };
      },
    });
    const onOpenChange = vi.fn();
    render(
      <QueryClientProvider client={createQueryClient()}>
        <SkillEditor open onOpenChange={onOpenChange} />
      </QueryClientProvider>,
    );
    await type("skill-name", "dup");
    await type("skill-description", "d");
    await click(createButton());
    expect(callsOf(ipc, "skills_create_own")).toHaveLength(1);
    expect(toasts).toEqual(["A skill with that name exists"]);
    expect(onOpenChange).not.toHaveBeenCalled();
    expect((document.getElementById("skill-name") as HTMLInputElement).value).toBe("dup");
  });
});

describe("SkillsPage", () => {
  it("no own skills: the empty card, not a table", async () => {
    await renderPage(fakeSkills());
    expect(screen.getByText("No skills yet")).toBeTruthy();
    expect(document.querySelector("table")).toBeNull();
  });

  it("a failing own list shows its alert", async () => {
    await renderPage(fakeSkills(), {
      skills_list_own: () => {
        throw { code: "upstream_error", message: "" };
      },
    });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Could not load your skills."));
  });

  it("rows show name, description, file count and switch; the switch changes the skill without a toast", async () => {
    const box = fakeSkills([skill({ name: "alpha", resource_count: 2 }), skill({ name: "beta", enabled: false })]);
    const ipc = await renderPage(box);
    expect(within(row("alpha")).getByText("2")).toBeTruthy();
    const sw = within(row("beta")).getByRole("switch");
    expect(sw.getAttribute("aria-checked")).toBe("false");
    await click(sw);
    expect(callsOf(ipc, "skills_update_own").map((c) => c.args)).toEqual([{ name: "beta", enabled: true }]);
    expect(within(row("beta")).getByRole("switch").getAttribute("aria-checked")).toBe("true");
    expect(toasts).toEqual([]);
  });

  it("a failed switch shows its toast and leaves the row", async () => {
    const box = fakeSkills([skill({ name: "alpha" })]);
    await renderPage(box, {
      skills_update_own: () => {
        throw { code: "network_error", message: "" };
      },
    });
    await click(within(row("alpha")).getByRole("switch"));
    expect(toasts).toEqual(["Could not update"]);
    expect(within(row("alpha")).getByRole("switch").getAttribute("aria-checked")).toBe("true");
  });

  it("Edit fetches the skill afresh and opens the editor with it", async () => {
    const box = fakeSkills([skill({ name: "alpha", description: "listed" })]);
    const ipc = await renderPage(box, { skills_get_own: () => skill({ name: "alpha", description: "fresh" }) });
    await click(within(row("alpha")).getByRole("button", { name: "Edit" }));
    expect(callsOf(ipc, "skills_get_own")).toHaveLength(1);
    expect((document.getElementById("skill-description") as HTMLInputElement).value).toBe("fresh");
  });

  it("Edit that fails shows its toast", async () => {
    const box = fakeSkills([skill({ name: "alpha" })]);
    await renderPage(box, {
      skills_get_own: () => {
        throw { code: "not_found", message: "" };
      },
    });
    await click(within(row("alpha")).getByRole("button", { name: "Edit" }));
    expect(toasts).toEqual(["Could not open skill"]);
    expect(editor()).toBeNull();
  });

  it("New skill creates a skill that the list then shows", async () => {
    const box = fakeSkills();
    await renderPage(box);
    await click(screen.getByRole("button", { name: "New skill" }));
    await type("skill-name", "fresh-one");
    await type("skill-description", "d");
    await click(within(editor()!).getByRole("button", { name: "Create" }));
    expect(editor()).toBeNull();
    expect(row("fresh-one")).toBeTruthy();
  });

  it("delete asks first; Delete removes the skill; a failure keeps the confirmation", async () => {
    const box = fakeSkills([skill({ name: "alpha" }), skill({ name: "beta" })]);
    let fail = true;
    const ipc = await renderPage(box, {
      skills_delete_own: (a) => {
        if (fail) throw { code: "upstream_error", message: "" };
        box.state.own = box.state.own.filter((s) => s.name !== a.name);
        return null;
      },
    });
    await click(within(row("alpha")).getByRole("button", { name: "Delete alpha" }));
    const confirm = document.querySelector('[data-dialog="skill-delete"]') as HTMLElement;
    expect(within(confirm).getByText("Delete alpha?")).toBeTruthy();
    expect(confirm.textContent).toContain("This removes the skill and any files attached to it. It cannot be undone.");
    await click(within(confirm).getByRole("button", { name: "Delete" }));
    expect(toasts).toEqual(["Could not delete"]);
    expect(document.querySelector('[data-dialog="skill-delete"]')).not.toBeNull();
    fail = false;
    await click(within(confirm).getByRole("button", { name: "Delete" }));
    expect(callsOf(ipc, "skills_delete_own").map((c) => c.args)).toEqual([{ name: "alpha" }, { name: "alpha" }]);
    expect(toasts).toEqual(["Could not delete", "Skill deleted"]);
    expect(document.querySelector('[data-dialog="skill-delete"]')).toBeNull();
    expect(row("alpha")).toBeNull();
  });

  it("Available: Yours for an own name, Provided otherwise, tags and description", async () => {
    const box = fakeSkills(
      [skill({ name: "mine" })],
      [
        { name: "mine", description: "My way", version: "1", tags: [] },
        { name: "shared", description: "From the box", version: "2", tags: ["docs", "pdf"] },
      ],
    );
    await renderPage(box);
    await openTab("Available");
    const entries = [...document.querySelectorAll('li[data-skill]')];
    expect(entries.map((e) => e.getAttribute("data-skill"))).toEqual(["mine", "shared"]);
    expect(within(entries[0] as HTMLElement).getByText("Yours")).toBeTruthy();
    expect(within(entries[1] as HTMLElement).getByText("Provided")).toBeTruthy();
    expect(within(entries[1] as HTMLElement).getByText("pdf")).toBeTruthy();
    expect(within(entries[1] as HTMLElement).getByText("From the box")).toBeTruthy();
  });

  it("Available: empty", async () => {
    await renderPage(fakeSkills());
    await openTab("Available");
    expect(screen.getByText("No skills are available to you yet.")).toBeTruthy();
  });

  it("files: the same file twice uploads twice, a file without a type goes as octet-stream, removal has no confirmation", async () => {
    const box = fakeSkills([
      skill({
        name: "alpha",
        resources: [{ id: "r0", filename: "guide.pdf", mime: "application/pdf", size_bytes: 1536, sha256: "0".repeat(64) }],
        resource_count: 1,
      }),
    ]);
    const ipc = await renderPage(box);
    await click(within(row("alpha")).getByRole("button", { name: "Files" }));
    const dialog = document.querySelector('[data-dialog="skill-files"]') as HTMLElement;
    expect(within(dialog).getByText("Files for alpha")).toBeTruthy();
    expect(within(dialog).getByText("1.5 KB")).toBeTruthy();
    const input = within(dialog).getByLabelText("Attach a file") as HTMLInputElement;
    const file = new File([new Uint8Array([1, 2, 3])], "data.bin", { type: "" });
    for (let i = 0; i < 2; i++) {
      fireEvent.change(input, { target: { files: [file] } });
      await flush();
    }
    expect(callsOf(ipc, "skills_upload_own_resource").map((c) => c.args)).toEqual([
      { name: "alpha", filename: "data.bin", mime: "application/octet-stream", bytes: "AQID" },
      { name: "alpha", filename: "data.bin", mime: "application/octet-stream", bytes: "AQID" },
    ]);
    expect(toasts).toEqual(["File attached", "File attached"]);
    expect(within(row("alpha")).getByText("3")).toBeTruthy();
    await click(within(dialog).getByRole("button", { name: "Remove guide.pdf" }));
    expect(callsOf(ipc, "skills_delete_own_resource").map((c) => c.args)).toEqual([{ name: "alpha", resourceId: "r0" }]);
    expect(toasts.at(-1)).toBe("File removed");
    expect(within(dialog).queryByText("guide.pdf")).toBeNull();
  });

  it("files that cannot be read show the failure, not an empty list to upload beside; Try again reads them", async () => {
    const box = fakeSkills([
      skill({
        name: "alpha",
        resources: [{ id: "r0", filename: "guide.pdf", mime: "application/pdf", size_bytes: 10, sha256: "0".repeat(64) }],
      }),
    ]);
    let failing = true;
    await renderPage(box, {
      skills_get_own: (a, message) => {
        if (failing) throw { code: "not_found", message: '{"error":"Skill not found"}' };
        return box.handlers.skills_get_own(a, message);
      },
    });
    await click(within(row("alpha")).getByRole("button", { name: "Files" }));
    const dialog = document.querySelector('[data-dialog="skill-files"]') as HTMLElement;
    await waitFor(() => expect(dialog.querySelector('[data-slot="skill-files-error"]')).toBeTruthy()); // after the one retry
    expect(dialog.querySelector('[data-slot="skill-files-error"]')!.textContent).toContain("Skill not found");
    expect(dialog.textContent).not.toContain("{");
    expect(within(dialog).queryByText("No files attached.")).toBeNull();
    expect(within(dialog).queryByLabelText("Attach a file")).toBeNull();
    failing = false;
    await click(within(dialog).getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(within(dialog).getByText("guide.pdf")).toBeTruthy());
    expect(within(dialog).getByLabelText("Attach a file")).toBeTruthy();
  });

  it("files: none attached, and a failed upload says so", async () => {
    const box = fakeSkills([skill({ name: "alpha" })]);
    await renderPage(box, {
      skills_upload_own_resource: (a) => {
        if (a.filename === "stalled.bin") throw { code: "upload_interrupted", message: "the file stopped arriving" };
        throw { code: "network_error", message: "Invalid mime type: bad" };
      },
    });
    await click(within(row("alpha")).getByRole("button", { name: "Files" }));
    const dialog = document.querySelector('[data-dialog="skill-files"]') as HTMLElement;
    expect(within(dialog).getByText("No files attached.")).toBeTruthy();
    for (const name of ["a.txt", "stalled.bin"]) {
      fireEvent.change(within(dialog).getByLabelText("Attach a file"), { target: { files: [new File(["x"], name, { type: "text/plain" })] } });
      await flush();
    }
    expect(toasts).toEqual([
      "Invalid mime type: bad",
      "The file could not be read to the end, so it was not uploaded. Try attaching it again.",
    ]);
  });
});
