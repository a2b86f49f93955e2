import type { ReactNode } from "react";

export interface PageHeaderProps {
  title?: ReactNode;
  description?: ReactNode;
  /** The page's actions, at the end of the row. */
  children?: ReactNode;
}

/** The top row of a page: its title and line of description, and its actions. */
export function PageHeader({ title, description, children }: PageHeaderProps) {
  return (
    <div data-slot="page-header" className="flex flex-wrap items-center justify-between gap-3">
      {title || description ? (
        <div data-slot="page-header-text" className="flex min-w-0 flex-col">
          {title ? <h1 data-slot="page-header-title" className="text-2xl font-semibold tracking-tight">{title}</h1> : null}
          {description ? <p data-slot="page-header-description" className="text-sm text-muted-foreground">{description}</p> : null}
        </div>
      ) : null}
      {children ? <div data-slot="page-header-actions" className="ml-auto flex items-center gap-2">{children}</div> : null}
    </div>
  );
}
