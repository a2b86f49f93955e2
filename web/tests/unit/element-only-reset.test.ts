import { describe, expect, it } from "vitest";
import { elementOnlyReset } from "../../scripts/element-only-reset";

const reset = "*,:after,:before{box-sizing:border-box;border:0 solid;margin:0;padding:0}";

describe("the style sheet's reset keeps to the elements", () => {
  it.each([
    ["the reset at the start", reset, "*{box-sizing:border-box;border:0 solid;margin:0;padding:0}"],
    ["the reset in its layer", `@layer base{${reset}::backdrop{margin:0}}`, "@layer base{*{box-sizing:border-box;border:0 solid;margin:0;padding:0}::backdrop{margin:0}}"],
    [
      "the border colour after another rule, in the other order",
      `${reset}a{color:red}*,:before,:after{border-color:hsl(var(--border))}`,
      "*{box-sizing:border-box;border:0 solid;margin:0;padding:0}a{color:red}*{border-color:hsl(var(--border))}",
    ],
    [
      "drawn pseudo-elements and selectors that only end alike stay",
      `${reset}.katex .stretchy:after,.katex .stretchy:before{content:""}.x *,:after,:before{color:red}`,
      '*{box-sizing:border-box;border:0 solid;margin:0;padding:0}.katex .stretchy:after,.katex .stretchy:before{content:""}.x *,:after,:before{color:red}',
    ],
    [
      "a style sheet not minified, with ::backdrop in the list",
      "@layer base {\n  *, :after, :before, ::backdrop {\n    box-sizing: border-box;\n    margin: 0;\n    padding: 0;\n    border: 0 solid;\n  }\n}",
      "@layer base {\n  *,::backdrop {\n    box-sizing: border-box;\n    margin: 0;\n    padding: 0;\n    border: 0 solid;\n  }\n}",
    ],
  ])("%s", (_, css, expected) => {
    expect(elementOnlyReset(css)).toBe(expected);
  });

  it("stops the build when the reset is not where it was", () => {
    for (const css of ["*,:after,:before{box-sizing:content-box}", ".x *,:after,:before{box-sizing:border-box;border:0 solid;margin:0;padding:0}"])
      expect(() => elementOnlyReset(css)).toThrow(/reset for every element was not found/);
  });
});
