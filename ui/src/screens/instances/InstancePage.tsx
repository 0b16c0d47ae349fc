// The instance page lives with its tabs in the instance area.
export { InstancePage, type InstancePageProps } from "../instance/InstancePage";
