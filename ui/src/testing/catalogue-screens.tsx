// The catalogue screens on the harness page, each with a small stand-in for its host: the instance
// page's switch between the browser and a project page, and counters of the callbacks.
import { useState } from "react";
import type { ContentKind } from "../lib/records";
import type { InstanceRef } from "../screens/catalogue/catalogue";
import { DiscoverPage } from "../screens/catalogue/DiscoverPage";
import { ContentBrowser } from "../screens/catalogue/ContentBrowser";
import { ProjectPage } from "../screens/catalogue/ProjectPage";
import { InstallProjectDialog } from "../screens/catalogue/InstallProjectDialog";

function useCounter() {
  const [n, setN] = useState(0);
  return [n, () => setN((v) => v + 1)] as const;
}

const Counters = ({ installed, ended }: { installed: number; ended?: number }) => (
  <p hidden data-testid="counters" data-installed={installed} data-ended={ended ?? 0} />
);

function Discover() {
  const [installed, bump] = useCounter();
  return (
    <>
      <DiscoverPage onInstalled={bump} />
      <Counters installed={installed} />
    </>
  );
}

function Browser({ instance, kind = "mod", world }: { instance: InstanceRef; kind?: ContentKind; world?: string }) {
  const [installed, bump] = useCounter();
  const [ended, end] = useCounter();
  const [open, setOpen] = useState<{ kind: ContentKind; projectId: string } | null>(null);
  const [left, setLeft] = useState(false);
  return (
    <>
      {left ? (
        <p data-testid="left">left</p>
      ) : open ? (
        <ProjectPage instance={instance} world={world} {...open} onBack={() => setOpen(null)} onInstalled={bump} endProgress={end} />
      ) : (
        <ContentBrowser
          instance={instance}
          kind={kind}
          world={world}
          onBack={() => setLeft(true)}
          onOpen={(k, projectId) => setOpen({ kind: k, projectId })}
          onInstalled={bump}
          endProgress={end}
        />
      )}
      <Counters installed={installed} ended={ended} />
    </>
  );
}

function Project(props: { instance?: InstanceRef; kind: ContentKind; projectId: string; world?: string }) {
  const [installed, bump] = useCounter();
  return (
    <>
      <ProjectPage {...props} onBack={() => {}} onInstalled={bump} />
      <Counters installed={installed} />
    </>
  );
}

function InstallDialog({ hit, kind = "mod" }: { hit: { project_id: string; title: string }; kind?: ContentKind }) {
  const [installed, bump] = useCounter();
  const [open, setOpen] = useState(true);
  return (
    <>
      {open && <InstallProjectDialog hit={hit} kind={kind} onClose={() => setOpen(false)} onInstalled={bump} />}
      <Counters installed={installed} />
    </>
  );
}

export const catalogueScreens = { Discover, Browser, Project, InstallDialog };
