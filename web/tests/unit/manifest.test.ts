// The page against the native command manifest: the replies the built commands really give
// (recorded by a native scenario test in command-replies.ts) fit the types the page's
// wrappers declare, and every shell or plug-in command the page calls is in its grant.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import * as box from "../../box/api";
import * as chat from "../../chat/api";
import * as uploads from "../../chat/uploads";
import * as account from "../../console/api";
import * as session from "../../session/api";
import * as skills from "../../skills/api";
import { grantedPluginCommands, type CommandName, type CommandReplies } from "../../shell/commands.gen";
import { replies as recorded } from "./command-replies";

// The recording is a constant (literal types kept); the page's records are not read-only.
type Writable<T> = { -readonly [K in keyof T]: Writable<T[K]> };
const replies = recorded as Writable<typeof recorded>;

// What a wrapper's caller receives; a wrapper typed void receives the command's null.
type Answer<F extends (...args: never[]) => Promise<unknown>> =
  Awaited<ReturnType<F>> extends void ? null : Awaited<ReturnType<F>>;
type Samples<F extends (...args: never[]) => Promise<unknown>> = Record<string, Answer<F>>;

// Each recorded command with the wrapper the page calls it through. The type check of the
// page (tsc in the page's build) fails here when a recorded reply does not fit.
const typed = {
  box_current: replies.box_current satisfies Samples<typeof box.getCurrentBox>,
  box_manual_add: replies.box_manual_add satisfies Samples<typeof box.addBoxManually>,
  box_fetch_cert: replies.box_fetch_cert satisfies Samples<typeof box.fetchBoxCertificate>,
  box_enrol: replies.box_enrol satisfies Samples<typeof box.enrolBox>,
  box_recents: replies.box_recents satisfies Samples<typeof box.listRecentBoxes>,
  box_probe_recents: replies.box_probe_recents satisfies Samples<typeof box.probeRecentBoxes>,
  box_reconnect: replies.box_reconnect satisfies Samples<typeof box.reconnectBox>,
  box_forget_recent: replies.box_forget_recent satisfies Samples<typeof box.forgetRecentBox>,
  box_clear: replies.box_clear satisfies Samples<typeof box.clearBox>,
  box_meta_version: replies.box_meta_version satisfies Samples<typeof box.getBoxMetaVersion>,
  auth_capabilities: replies.auth_capabilities satisfies Samples<typeof session.authCapabilities>,
  auth_identify: replies.auth_identify satisfies Samples<typeof session.authIdentify>,
  auth_request_otp: replies.auth_request_otp satisfies Samples<typeof session.authRequestOtp>,
  auth_verify_otp: replies.auth_verify_otp satisfies Samples<typeof session.authVerifyOtp>,
  auth_password_login: replies.auth_password_login satisfies Samples<typeof session.authPasswordLogin>,
  auth_totp_verify: replies.auth_totp_verify satisfies Samples<typeof session.authTotpVerify>,
  auth_is_locked: replies.auth_is_locked satisfies Samples<typeof session.authIsLocked>,
  auth_ensure_fresh: replies.auth_ensure_fresh satisfies Samples<typeof session.authEnsureFresh>,
  auth_debug_snapshot: replies.auth_debug_snapshot satisfies Samples<typeof session.authDebugSnapshot>,
  auth_change_password: replies.auth_change_password satisfies Samples<typeof session.authChangePassword>,
  auth_logout: replies.auth_logout satisfies Samples<typeof session.authLogout>,
  auth_logout_all: replies.auth_logout_all satisfies Samples<typeof session.authLogoutAll>,
  auth_directory_start: replies.auth_directory_start satisfies Samples<typeof session.authDirectoryStart>,
  auth_directory_poll: replies.auth_directory_poll satisfies Samples<typeof session.authDirectoryPoll>,
  auth_enrolment_peek: replies.auth_enrolment_peek satisfies Samples<typeof session.authEnrolmentPeek>,
  auth_enrolment_complete: replies.auth_enrolment_complete satisfies Samples<typeof session.authEnrolmentComplete>,
  account_get_me: replies.account_get_me satisfies Samples<typeof session.getMe>,
  account_get_usage: replies.account_get_usage satisfies Samples<typeof account.getUsage>,
  account_list_api_keys: replies.account_list_api_keys satisfies Samples<typeof account.listApiKeys>,
  account_create_api_key: replies.account_create_api_key satisfies Samples<typeof account.createApiKey>,
  account_revoke_api_key: replies.account_revoke_api_key satisfies Samples<typeof account.revokeApiKey>,
  copy_api_key_30s: replies.copy_api_key_30s satisfies Samples<typeof account.copyApiKey30s>,
  totp_enroll: replies.totp_enroll satisfies Samples<typeof account.totpEnroll>,
  totp_confirm: replies.totp_confirm satisfies Samples<typeof account.totpConfirm>,
  skills_list: replies.skills_list satisfies Samples<typeof skills.listSkills>,
  skills_list_own: replies.skills_list_own satisfies Samples<typeof skills.listOwnSkills>,
  skills_get_own: replies.skills_get_own satisfies Samples<typeof skills.getOwnSkill>,
  skills_create_own: replies.skills_create_own satisfies Samples<typeof skills.createOwnSkill>,
  skills_update_own: replies.skills_update_own satisfies Samples<typeof skills.updateOwnSkill>,
  skills_delete_own: replies.skills_delete_own satisfies Samples<typeof skills.deleteOwnSkill>,
  skills_upload_own_resource: replies.skills_upload_own_resource satisfies Samples<typeof skills.uploadOwnSkillResource>,
  skills_delete_own_resource: replies.skills_delete_own_resource satisfies Samples<typeof skills.deleteOwnSkillResource>,
  mcp_list_own_servers: replies.mcp_list_own_servers satisfies Samples<typeof skills.listOwnMcpServers>,
  mcp_set_enabled: replies.mcp_set_enabled satisfies Samples<typeof skills.setMcpServerEnabled>,
  mcp_set_my_token: replies.mcp_set_my_token satisfies Samples<typeof skills.setMyMcpToken>,
  mcp_test_own_server: replies.mcp_test_own_server satisfies Samples<typeof skills.testOwnMcpServer>,
  mcp_list_requests: replies.mcp_list_requests satisfies Samples<typeof skills.listMcpRequests>,
  mcp_create_request: replies.mcp_create_request satisfies Samples<typeof skills.createMcpRequest>,
  chat_list_threads: replies.chat_list_threads satisfies Samples<typeof chat.listThreads>,
  chat_create_thread: replies.chat_create_thread satisfies Samples<typeof chat.createThread>,
  chat_update_thread: replies.chat_update_thread satisfies Samples<typeof chat.updateThread>,
  chat_rewind: replies.chat_rewind satisfies Samples<typeof chat.rewindThread>,
  chat_delete_thread: replies.chat_delete_thread satisfies Samples<typeof chat.deleteThread>,
  chat_list_messages: replies.chat_list_messages satisfies Samples<typeof chat.listMessages>,
  chat_export_thread: replies.chat_export_thread satisfies Samples<typeof chat.fetchThreadExport>,
  chat_capabilities: replies.chat_capabilities satisfies Samples<typeof chat.getChatCapabilities>,
  chat_stream_stop: replies.chat_stream_stop satisfies Samples<typeof chat.stopChatStream>,
  chat_uploads_save: replies.chat_uploads_save satisfies Samples<typeof uploads.saveUpload>,
  chat_uploads_delete: replies.chat_uploads_delete satisfies Samples<typeof uploads.deleteUpload>,
  chat_uploads_delete_permanent: replies.chat_uploads_delete_permanent satisfies Samples<typeof uploads.deleteUploadPermanent>,
};

// The same recordings against the reply types generated from the command table.
type Recorded = typeof replies;
const generated = replies satisfies {
  [K in keyof Recorded]: K extends CommandName ? Record<string, CommandReplies[K]> : never;
};

const webRoot = join(__dirname, "..", "..");

// The page's own sources (tests, build output and packages apart).
function pageSources(dir = webRoot): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (["node_modules", "dist", "tests"].includes(name)) continue;
    if (statSync(path).isDirectory()) out.push(...pageSources(path));
    else if (/\.(ts|tsx)$/.test(name)) out.push(path);
  }
  return out;
}

describe("the command manifest", () => {
  it("checks every recorded command against the page's type for it", () => {
    expect(Object.keys(typed).sort()).toEqual(Object.keys(replies).sort());
    expect(Object.keys(generated).sort()).toEqual(Object.keys(replies).sort());
  });

  it("grants every shell and plug-in command the page calls", () => {
    const granted = new Set<string>(grantedPluginCommands);
    // The bridge client's own housekeeping, answered by the shell before the grant.
    granted.add("plugin:channel|drop");
    granted.add("plugin:file|abort");
    const called: string[] = [];
    for (const file of pageSources()) {
      if (file.endsWith("commands.gen.ts")) continue;
      for (const m of readFileSync(file, "utf8").matchAll(/["'`](plugin:[\w-]+\|\w+)["'`]/g))
        called.push(`${relative(webRoot, file)}: ${m[1]}`);
    }
    expect(called.length).toBeGreaterThan(0);
    expect(called.filter((c) => !granted.has(c.split(": ")[1]))).toEqual([]);
  });
});
