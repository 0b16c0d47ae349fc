// Test page: every primitive, variant and state in the stored language and theme. Built for the
// browser tests only, never embedded.
import { useState, type ReactNode } from "react";
import { PlusIcon, SearchIcon } from "lucide-react";
import { start } from "../start";
import { useLanguage } from "../lib/i18n";
import { useTheme } from "../lib/theme";
import {
  Badge,
  Button,
  ButtonGroup,
  Checkbox,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  Input,
  Label,
  LoaderLogo,
  Popover,
  PopoverContent,
  PopoverTrigger,
  Progress,
  ScrollArea,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  Separator,
  Slider,
  Switch,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  VanillaMark,
  loaderNames,
} from "../components/ui";

const TEXT = {
  fa: {
    title: "نمونهٔ اجزای رابط",
    open: "باز کردن پنجره",
    dialogTitle: "ساخت نمونهٔ تازه",
    dialogText: "نام و نسخهٔ بازی را برگزینید. این کار چند لحظه طول می‌کشد.",
    name: "نام",
    namePlaceholder: "مثلاً بقا",
    cancel: "انصراف",
    ok: "ساختن",
    on: "روشن",
    off: "خاموش",
    tabs: ["محتوا", "جهان‌ها", "پرونده‌ها"],
    search: "جست‌وجو",
    popover: "پیکربندی پیشرفته",
    popoverText: "این تنظیمات فقط برای این نمونه است.",
    loading: "در حال بارگیری…",
    item: "گزینهٔ",
  },
  en: {
    title: "Interface primitives",
    open: "Open dialog",
    dialogTitle: "Create a new instance",
    dialogText: "Pick a name and a game version. This takes a moment.",
    name: "Name",
    namePlaceholder: "e.g. Survival",
    cancel: "Cancel",
    ok: "Create",
    on: "On",
    off: "Off",
    tabs: ["Content", "Worlds", "Files"],
    search: "Search",
    popover: "Advanced settings",
    popoverText: "These settings apply to this instance only.",
    loading: "Loading…",
    item: "Item",
  },
};

const VARIANTS = ["default", "outline", "secondary", "ghost", "destructive"] as const;
const SIZES = ["default", "sm", "lg"] as const;

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section data-testid={id} className="space-y-3 rounded-2xl border p-4">
      <h2 className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">{title}</h2>
      <div className="flex flex-wrap items-center gap-3">{children}</div>
    </section>
  );
}

function Gallery() {
  const { language, setLanguage } = useLanguage();
  const { resolved, setTheme } = useTheme();
  const t = TEXT[language];
  const [dialog, setDialog] = useState(false);
  const [on, setOn] = useState(true);
  const [off, setOff] = useState(false);
  const [checked, setChecked] = useState<boolean | "indeterminate">(true);
  const [memory, setMemory] = useState([2048]);

  return (
    <div className="min-h-screen space-y-4 bg-background p-6 text-foreground">
      <header className="flex items-center gap-3">
        <h1 className="font-heading text-lg font-semibold">{t.title}</h1>
        <Button size="sm" variant="outline" onClick={() => setLanguage(language === "fa" ? "en" : "fa")}>
          {language === "fa" ? "English" : "فارسی"}
        </Button>
        <Button size="sm" variant="outline" onClick={() => setTheme(resolved === "dark" ? "light" : "dark")}>
          {resolved}
        </Button>
      </header>

      <Section id="buttons" title="Button">
        {VARIANTS.map((v) =>
          SIZES.map((s) => (
            <Button key={`${v}-${s}`} variant={v} size={s}>
              <PlusIcon />
              {t.ok}
            </Button>
          )),
        )}
        <Button size="icon" variant="outline" aria-label={t.search}>
          <SearchIcon />
        </Button>
        <Button size="icon-sm" variant="ghost" aria-label={t.search}>
          <SearchIcon />
        </Button>
        <Button disabled>{t.ok}</Button>
        <Button variant="outline" aria-invalid>
          {t.ok}
        </Button>
      </Section>

      <Section id="badges" title="Badge">
        <Badge>Fabric</Badge>
        <Badge variant="secondary">
          <VanillaMark />
          1.21.1
        </Badge>
        <Badge variant="outline">{t.on}</Badge>
      </Section>

      <Section id="dialog" title="Dialog">
        <Button data-testid="open-dialog" onClick={() => setDialog(true)}>
          {t.open}
        </Button>
        <Dialog open={dialog} onOpenChange={setDialog}>
          <DialogContent>
            <DialogHeader>
              <DialogTitle>{t.dialogTitle}</DialogTitle>
              <DialogDescription>
                {t.dialogText} <a href="#dialog">1.21.1</a>
              </DialogDescription>
            </DialogHeader>
            <Label htmlFor="dialog-name">{t.name}</Label>
            <Input id="dialog-name" placeholder={t.namePlaceholder} />
            <DialogFooter>
              <Button variant="outline" onClick={() => setDialog(false)}>
                {t.cancel}
              </Button>
              <Button onClick={() => setDialog(false)}>{t.ok}</Button>
            </DialogFooter>
          </DialogContent>
        </Dialog>
      </Section>

      <Section id="inputs" title="Input / Label">
        <div className="grid w-64 gap-2">
          <Label htmlFor="in-1">{t.name}</Label>
          <Input id="in-1" placeholder={t.namePlaceholder} />
        </div>
        <Input className="w-48" defaultValue="Steve" aria-invalid />
        <Input className="w-48" placeholder={t.namePlaceholder} disabled />
      </Section>

      <Section id="selects" title="Select">
        <Select defaultValue="fabric">
          <SelectTrigger data-testid="select-small" className="w-44">
            <SelectValue>{(v) => loaderNames[v] ?? v}</SelectValue>
          </SelectTrigger>
          <SelectContent>
            {Object.entries(loaderNames).map(([k, name]) => (
              <SelectItem key={k} value={k}>
                {name}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <Select defaultValue="20">
          <SelectTrigger data-testid="select-long" className="w-44">
            <SelectValue />
          </SelectTrigger>
          <SelectContent data-testid="select-long-content">
            {Array.from({ length: 40 }, (_, i) => (
              <SelectItem key={i} value={String(i + 1)}>
                {t.item} {i + 1}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <Select>
          <SelectTrigger className="w-44">
            <SelectValue placeholder={t.namePlaceholder} />
          </SelectTrigger>
          <SelectContent alignItemWithTrigger={false}>
            <SelectItem value="a">{t.tabs[0]}</SelectItem>
            <SelectItem value="b">{t.tabs[1]}</SelectItem>
          </SelectContent>
        </Select>
      </Section>

      <Section id="toggles" title="Switch / Checkbox">
        <Label>
          <Switch data-testid="switch-on" checked={on} onCheckedChange={setOn} />
          {on ? t.on : t.off}
        </Label>
        <Label>
          <Switch data-testid="switch-off" checked={off} onCheckedChange={setOff} />
          {off ? t.on : t.off}
        </Label>
        <Switch checked disabled />
        <Label>
          <Checkbox data-testid="checkbox" checked={checked} onCheckedChange={setChecked} />
          {t.name}
        </Label>
        <Checkbox disabled />
        <Checkbox aria-invalid />
      </Section>

      <Section id="sliders" title="Slider">
        <div className="w-72 space-y-1">
          <Slider data-testid="slider-memory" value={memory} onValueChange={setMemory} min={512} max={16384} step={256} />
          <p className="text-xs text-muted-foreground" dir="ltr">
            {memory[0]} MB
          </p>
        </div>
        <Slider data-testid="slider-range" className="w-72" />
      </Section>

      <Section id="separators" title="Separator">
        <div className="w-full space-y-2">
          <span>{t.tabs[0]}</span>
          <Separator />
          <div className="flex h-5 items-center gap-3">
            <span>{t.tabs[1]}</span>
            <Separator orientation="vertical" />
            <span>{t.tabs[2]}</span>
          </div>
        </div>
      </Section>

      <Section id="tabs" title="Tabs">
        <Tabs defaultValue="0">
          <TabsList>
            {t.tabs.map((name, i) => (
              <TabsTrigger key={i} value={String(i)}>
                {name}
              </TabsTrigger>
            ))}
          </TabsList>
          {t.tabs.map((name, i) => (
            <TabsContent key={i} value={String(i)} className="text-sm text-muted-foreground">
              {name}
            </TabsContent>
          ))}
        </Tabs>
      </Section>

      <Section id="groups" title="ButtonGroup / Popover">
        <ButtonGroup className="w-80">
          <Input placeholder={t.search} />
          <Button variant="outline" size="icon" aria-label={t.search}>
            <SearchIcon />
          </Button>
        </ButtonGroup>
        <ButtonGroup>
          <Button variant="outline">{t.tabs[0]}</Button>
          <Button variant="outline">{t.tabs[1]}</Button>
          <Button variant="outline">{t.tabs[2]}</Button>
        </ButtonGroup>
        <Popover>
          <PopoverTrigger asChild>
            <Button variant="secondary" data-testid="open-popover">
              {t.popover}
            </Button>
          </PopoverTrigger>
          <PopoverContent>
            <p className="font-medium">{t.popover}</p>
            <p className="text-muted-foreground">{t.popoverText}</p>
          </PopoverContent>
        </Popover>
      </Section>

      <Section id="progress" title="Progress">
        <Progress className="w-72">{t.loading}</Progress>
        <Progress className="w-72" value={40}>
          40%
        </Progress>
        <Progress className="w-72" value={100} />
      </Section>

      <Section id="scroll" title="ScrollArea">
        <ScrollArea className="h-32 w-64 rounded-xl border">
          <div className="space-y-2 p-3">
            {Array.from({ length: 20 }, (_, i) => (
              <p key={i} className="text-sm">
                {t.item} {i + 1}
              </p>
            ))}
          </div>
        </ScrollArea>
      </Section>

      <Section id="logos" title="LoaderLogo">
        {[...Object.keys(loaderNames), "NeoForge", "NEOFORGE", "spigot", null].map((k, i) => (
          <div key={i} data-testid={`logo-${k ?? "none"}`} className="flex flex-col items-center gap-1">
            <LoaderLogo loader={k} />
            <span className="text-xs text-muted-foreground" dir="ltr">
              {k ?? "—"}
            </span>
          </div>
        ))}
        <span className="inline-flex items-center gap-1 text-sm" dir="ltr">
          <VanillaMark /> 1.21.1
        </span>
      </Section>
    </div>
  );
}

start(<Gallery />);
