import type { Instance, VersionSummary } from "../../lib/records";
import { ConnectDialog } from "./ConnectDialog";
import { CreateInstanceDialog } from "./CreateInstanceDialog";
import { DeleteInstanceDialog } from "./DeleteInstanceDialog";
import type { GameFlows } from "./useGameFlows";

// The three dialogs of the flows, as the frame places them.
export function FlowDialogs({
  flows,
  instances,
  versions,
  preferred,
}: {
  flows: GameFlows;
  instances: readonly Instance[];
  versions: readonly VersionSummary[];
  preferred: number | null;
}) {
  return (
    <>
      <CreateInstanceDialog versions={versions} {...flows.createDialog} />
      <ConnectDialog instances={instances} preferred={preferred} {...flows.connectDialog} />
      <DeleteInstanceDialog {...flows.deleteDialog} />
    </>
  );
}
