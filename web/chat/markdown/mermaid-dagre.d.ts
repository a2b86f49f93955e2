// The diagram library's own layout of boxes and arrows: a module of its build, which the page's
// build finds under this name (its file name carries a hash).
declare module "mermaid-dagre-layout" {
  import type { LayoutLoaderDefinition } from "mermaid";
  export const render: Awaited<ReturnType<LayoutLoaderDefinition["loader"]>>["render"];
}
