import type { ReactNode } from "react";
import { AuthCardHeader, GradientCard } from "./brand";

export interface GateCardProps {
  /** The gate stage, for tests. */
  stage: string;
  title: string;
  subtitle: string;
  children?: ReactNode;
}

/** The card of a gate screen: the brand header with its title and subtitle above the screen's content. */
export function GateCard({ stage, title, subtitle, children }: GateCardProps) {
  return (
    <GradientCard>
      <div data-slot="gate-card" data-stage={stage} className="flex flex-col gap-6">
        <AuthCardHeader title={title} subtitle={subtitle} />
        {children}
      </div>
    </GradientCard>
  );
}
