// The catalogue screens the instance page shows in its place: the content browser for one instance
// and the project page. These stand-ins have their inputs and only the ways back and the install
// report; the catalogue area's own screens take their place here.
import type { ReactNode } from "react";
import { ArrowLeftIcon } from "lucide-react";
import { Button } from "../../components/ui";
import { useTranslation } from "../../lib/i18n";
import type { ContentKind, Instance } from "../../lib/records";

export interface ContentBrowserProps {
  instance: Instance;
  kind: ContentKind;
  onBack: () => void;
  onOpen: (kind: ContentKind, projectId: string) => void;
  onInstalled: () => void;
  world?: string;
}

export interface ProjectPageProps {
  instance?: Instance;
  kind: ContentKind;
  projectId: string;
  onBack: () => void;
  onInstalled: () => void;
  world?: string;
}

function StandIn({ testId, what, onBack, children }: { testId: string; what: string; onBack: () => void; children?: ReactNode }) {
  const { t } = useTranslation();
  return (
    <div className="mx-auto w-full max-w-[64rem] space-y-4 p-6" data-testid={testId} data-what={what}>
      <Button variant="ghost" size="sm" onClick={onBack} data-testid={`${testId}-back`}>
        <ArrowLeftIcon className="rtl:-scale-x-100" />
        {t("common.back")}
      </Button>
      {children}
    </div>
  );
}

export function ContentBrowser({ instance, kind, onBack, onOpen, onInstalled, world }: ContentBrowserProps) {
  return (
    <StandIn testId="content-browser" what={`${instance.id}/${kind}/${world ?? ""}`} onBack={onBack}>
      <Button variant="outline" size="sm" onClick={() => onOpen(kind, "stand-in")} data-testid="content-browser-open">
        stand-in
      </Button>
      <Button variant="outline" size="sm" onClick={onInstalled} data-testid="content-browser-installed">
        installed
      </Button>
    </StandIn>
  );
}

export function ProjectPage({ instance, kind, projectId, onBack, onInstalled, world }: ProjectPageProps) {
  return (
    <StandIn testId="project-page" what={`${instance?.id ?? ""}/${kind}/${projectId}/${world ?? ""}`} onBack={onBack}>
      <Button variant="outline" size="sm" onClick={onInstalled} data-testid="project-page-installed">
        installed
      </Button>
    </StandIn>
  );
}
