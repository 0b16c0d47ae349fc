// The instances area: its page, its dialogs and the flows of the frame that start, join, stop or delete.
export { InstancesPage, type InstancesPageProps } from "./InstancesPage";
export { InstanceCard, type InstanceCardProps } from "./InstanceCard";
export { InstancePage, type InstancePageProps } from "./InstancePage";
export { CreateInstanceDialog, type CreateInstanceDialogProps } from "./CreateInstanceDialog";
export { ConnectDialog, type ConnectDialogProps } from "./ConnectDialog";
export { DeleteInstanceDialog } from "./DeleteInstanceDialog";
export { FlowDialogs } from "./FlowDialogs";
export { StopButton } from "./StopButton";
export { rankInstances, type ConnectTarget, type RankedInstance } from "./rankInstances";
export { joinLoader, isJoinAddress, cleanServerName, joinInstanceName } from "./join";
export { useGameFlows, type FlowFrame, type FrameStatus, type GameFlows } from "./useGameFlows";
