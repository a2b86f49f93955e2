import { describe, expect, it } from "vitest";
import {
  changePasswordErrorText,
  longDate,
  passwordLengthError,
  passwordStrength,
  STRENGTH_LABELS,
} from "../../session/password-rules";

describe("passwordLengthError", () => {
  const min10 = "New password must be at least 10 characters.";
  const max = "New password must be 128 characters or fewer.";
  it.each([
    ["a".repeat(9), "a".repeat(9), 10, min10],
    ["a".repeat(10), "a".repeat(10), 10, null],
    ["a".repeat(128), "a".repeat(128), 10, null],
    ["a".repeat(129), "a".repeat(129), 10, max],
    ["a".repeat(9), "different", 10, min10],
    ["a".repeat(129), "x", 10, max],
    ["a".repeat(10), "b".repeat(10), 10, "Passwords do not match."],
    ["", "", 8, "New password must be at least 8 characters."],
    // lengths count UTF-16 code units: four emoji are eight units
    ["😀😀😀😀", "😀😀😀😀", 8, null],
  ])("%j / %j with minimum %i", (password, confirmation, minimum, text) => {
    expect(passwordLengthError(password, confirmation, minimum)).toBe(text);
  });
});

describe("passwordStrength", () => {
  it.each([
    ["", 0, "Weak"],
    ["abcdefgh", 1, "Fair"],
    ["abcdefgH", 2, "Good"],
    ["abcdEfgh1", 3, "Strong"],
    ["abcdEfgh1xyz!", 4, "Strong"],
    ["Ab1!", 3, "Strong"],
    ["abcdefghijkl", 2, "Good"],
    ["éééééééé", 2, "Good"],
  ])("%j scores %i (%s)", (password, score, label) => {
    expect(passwordStrength(password)).toBe(score);
    expect(STRENGTH_LABELS[score]).toBe(label);
  });
});

describe("changePasswordErrorText", () => {
  it.each([
    ["invalid_credentials", "Current password is incorrect."],
    ["password_policy", "That password does not meet this box’s password policy."],
    ["network_error", null],
    ["", null],
  ])("%j", (code, text) => {
    expect(changePasswordErrorText(code)).toBe(text);
  });
});

describe("longDate", () => {
  it("reads a date-time and refuses what is not one", () => {
    expect(longDate("2026-03-04T10:00:00Z")).toMatch(/2026/);
    expect(longDate("")).toBeNull();
    expect(longDate(null)).toBeNull();
    expect(longDate("yesterday")).toBeNull();
  });
});
