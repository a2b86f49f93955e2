// What the user is writing: the composer's text and its file chips, uploaded as soon as they are
// chosen. The chat state holds one draft, so a change of the page's layout (the greeting's
// composer and the thread's are different places) keeps it. An upload whose chip is thrown away
// is deleted; in an incognito chat it is deleted for good.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { boxMessage, uploadFailureText } from "../shell/command";
import { chatKeys } from "./api";
import { deleteUpload, deleteUploadPermanent, uploadFile, type UploadRecord } from "./uploads";

export interface Chip {
  id: string;
  name: string;
  size: number;
  status: "uploading" | "ready" | "error";
  upload?: UploadRecord;
  error?: string;
}

export interface ComposerDraft {
  text: string;
  setText: (text: string) => void;
  chips: Chip[];
  /** Uploads the files, each under a chip of its own (into `threadId` when there is one). */
  addFiles: (files: File[], threadId: string | null) => Promise<void>;
  /** Throws one chip away; `forGood`: its upload leaves no trace on the box. */
  removeChip: (chip: Chip, forGood: boolean) => void;
  /** The draft was sent: it starts afresh, its uploads now belong to the message. */
  clear: () => void;
  /** The draft is thrown away: every upload of it is deleted (`forGood` as for a chip). */
  discard: (forGood: boolean) => void;
}

const ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyz";

function chipId(): string {
  let tail = "";
  const random = crypto.getRandomValues(new Uint8Array(6));
  for (const b of random) tail += ALPHABET[b % ALPHABET.length];
  return `tmp-${Date.now()}-${tail}`;
}

function failureText(e: unknown): string {
  if (typeof e === "object" && e !== null && "message" in e) {
    return boxMessage(String((e as { message: unknown }).message));
  }
  return String(e);
}

/** `incognito`: the draft belongs to an incognito chat (its files are deleted for good). */
export function useComposerDraft(incognito = false): ComposerDraft {
  const queryClient = useQueryClient();
  const incognitoRef = useRef(incognito);
  useEffect(() => {
    incognitoRef.current = incognito;
  }, [incognito]);
  const [text, setText] = useState("");
  const [chips, setChipsState] = useState<Chip[]>([]);
  const chipsRef = useRef<Chip[]>([]);
  // Chips thrown away while their file was still uploading: how to delete it once it is there.
  const thrownAway = useRef(new Map<string, boolean>());

  const setChips = useCallback((change: (list: Chip[]) => Chip[]) => {
    chipsRef.current = change(chipsRef.current);
    setChipsState(chipsRef.current);
  }, []);

  const remove = useCallback(
    (upload: UploadRecord, forGood: boolean) => {
      (forGood ? deleteUploadPermanent : deleteUpload)(upload.id).then(
        () => void queryClient.invalidateQueries({ queryKey: chatKeys.uploads }),
        () => undefined,
      );
    },
    [queryClient],
  );

  const addFiles = useCallback(
    async (files: File[], threadId: string | null) => {
      for (const file of files) {
        const id = chipId();
        setChips((list) => [...list, { id, name: file.name, size: file.size, status: "uploading" }]);
        try {
          const reply = await uploadFile(file, threadId);
          void queryClient.invalidateQueries({ queryKey: chatKeys.uploads });
          const forGood = thrownAway.current.get(id);
          if (forGood !== undefined) {
            thrownAway.current.delete(id);
            remove(reply.data, forGood);
            continue;
          }
          setChips((list) => list.map((c) => (c.id === id ? { ...c, status: "ready", upload: reply.data } : c)));
        } catch (e) {
          thrownAway.current.delete(id);
          setChips((list) => list.map((c) => (c.id === id ? { ...c, status: "error", error: uploadFailureText(e, failureText) } : c)));
        }
      }
    },
    [queryClient, remove, setChips],
  );

  const throwAway = useCallback(
    (chip: Chip, forGood: boolean) => {
      if (chip.upload) remove(chip.upload, forGood);
      else if (chip.status === "uploading") thrownAway.current.set(chip.id, forGood);
    },
    [remove],
  );

  const removeChip = useCallback(
    (chip: Chip, forGood: boolean) => {
      if (!chipsRef.current.some((c) => c.id === chip.id)) return;
      setChips((list) => list.filter((c) => c.id !== chip.id));
      throwAway(chip, forGood);
    },
    [setChips, throwAway],
  );

  const clear = useCallback(() => {
    setText("");
    setChips(() => []);
  }, [setChips]);

  const discard = useCallback(
    (forGood: boolean) => {
      const list = chipsRef.current;
      setText("");
      setChips(() => []);
      for (const chip of list) throwAway(chip, forGood);
    },
    [setChips, throwAway],
  );

  // The draft goes with its owner: the files it still holds go too.
  useEffect(
    () => () => {
      for (const chip of chipsRef.current) throwAway(chip, incognitoRef.current);
    },
    [throwAway],
  );

  return useMemo(
    () => ({ text, setText, chips, addFiles, removeChip, clear, discard }),
    [text, chips, addFiles, removeChip, clear, discard],
  );
}
