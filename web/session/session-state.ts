import type { UserInfo } from "./api";

/** The page's view of the session, as the provider shows it. */
export interface SessionState {
  user: UserInfo | null;
  /** True until the start-up check has finished; never true again. */
  isLoading: boolean;
  /** A stored session waits for the unlock. */
  isLocked: boolean;
  mustSetPassword: boolean;
  /** A text for the sign-in screen. */
  authNotice: string | null;
}

export type SessionAction =
  /** A grant was accepted (sign-in, unlock, enrolment, refresh). */
  | { type: "granted"; user: UserInfo; mustSetPassword: boolean }
  /** No session: signed out, with a stored session waiting for the unlock or not. */
  | { type: "signedOut"; locked: boolean }
  /** Back to the signed-out state after a failure or a sign-out. */
  | { type: "reset" }
  /** The start-up check has finished. */
  | { type: "loaded" }
  | { type: "notice"; text: string | null };

export const initialSessionState: SessionState = {
  user: null,
  isLoading: true,
  isLocked: false,
  mustSetPassword: false,
  authNotice: null,
};

// The same state object when nothing changes, so an unchanged view renders nothing.
function patch(state: SessionState, changes: Partial<SessionState>): SessionState {
  for (const key of Object.keys(changes) as (keyof SessionState)[]) {
    if (state[key] !== changes[key]) return { ...state, ...changes };
  }
  return state;
}

export function sessionReducer(state: SessionState, action: SessionAction): SessionState {
  switch (action.type) {
    case "granted":
      return patch(state, { user: action.user, mustSetPassword: action.mustSetPassword, isLocked: false });
    case "signedOut":
      return patch(state, { user: null, mustSetPassword: false, isLocked: action.locked });
    case "reset":
      return patch(state, { user: null, mustSetPassword: false, isLocked: false });
    case "loaded":
      return patch(state, { isLoading: false });
    case "notice":
      return patch(state, { authNotice: action.text });
  }
}
