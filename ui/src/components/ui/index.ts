// The interface primitives.
export { Button, buttonVariants, type ButtonProps } from "./button";
export { Badge, badgeVariants } from "./badge";
export { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "./dialog";
export { Input, Label } from "./input";
export { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "./select";
export { Checkbox, Separator, Slider, Switch } from "./controls";
export {
  ButtonGroup,
  Popover,
  PopoverContent,
  PopoverTrigger,
  Progress,
  ScrollArea,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
} from "./layout";
export { LoaderLogo, VanillaMark, loaderName, loaderNames } from "./loader-logo";
