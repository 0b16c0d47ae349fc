// The page of one instance and its tabs.
export { InstancePage, type InstancePageProps, type InstanceTab } from "./InstancePage";
export { ContentTab, type ContentTabProps, shownEntries, displayName } from "./ContentTab";
export { WorldsTab, type WorldsTabProps } from "./WorldsTab";
export { FilesTab, type FilesTabProps, crumbs } from "./FilesTab";
export { LogsTab, type LogsTabProps } from "./LogsTab";
export { formatUnixTime } from "./format";
export { KINDS, kindsOf } from "./kinds";
export type { ContentBrowserProps } from "../catalogue/ContentBrowser";
export type { ProjectPageProps } from "../catalogue/ProjectPage";
