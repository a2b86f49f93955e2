import { useState } from "react";
import { Info } from "lucide-react";
import {
  Alert,
  AlertDescription,
  AlertTitle,
  AuthCardHeader,
  Badge,
  Button,
  Card,
  CardContent,
  CardDescription,
  CardFooter,
  CardHeader,
  CardTitle,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  GradientCard,
  Input,
  Label,
  PaperclipIcon,
  PasswordInput,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  Skeleton,
  Switch,
  Table,
  TableBody,
  TableCell,
  TableHead,
  TableHeader,
  TableRow,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  Textarea,
} from "../shell/ui";

/** Every kit component on one page, for screenshots in tests (e2e=1 only). */
export function KitGallery() {
  const [dialog, setDialog] = useState(false);
  const [on, setOn] = useState(true);
  return (
    <div className="grid grid-cols-2 gap-6 p-6" data-testid="kit">
      <div className="flex flex-col gap-4">
        <div className="flex flex-wrap gap-2">
          <Button>Default</Button>
          <Button variant="destructive">Destructive</Button>
          <Button variant="outline">Outline</Button>
          <Button variant="secondary">Secondary</Button>
          <Button variant="ghost">Ghost</Button>
          <Button variant="link">Link</Button>
          <Button size="sm">Small</Button>
          <Button size="icon" aria-label="Attach">
            <PaperclipIcon />
          </Button>
          <Button disabled>Disabled</Button>
        </div>
        <div className="flex flex-wrap gap-2">
          <Badge>Default</Badge>
          <Badge variant="secondary">Secondary</Badge>
          <Badge variant="destructive">Destructive</Badge>
          <Badge variant="outline">Outline</Badge>
          <Badge variant="success">Connected</Badge>
        </div>
        <div className="grid gap-2">
          <Label htmlFor="kit-email">E-mail</Label>
          <Input id="kit-email" placeholder="you@example.com" />
          <PasswordInput placeholder="Password" defaultValue="secret" />
          <Textarea placeholder="Message" />
        </div>
        <div className="flex items-center gap-2">
          <Switch id="kit-switch" checked={on} onCheckedChange={setOn} />
          <Label htmlFor="kit-switch">Install updates automatically</Label>
        </div>
        <Select defaultValue="a">
          <SelectTrigger>
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value="a">First model</SelectItem>
            <SelectItem value="b">Second model</SelectItem>
          </SelectContent>
        </Select>
        <Tabs defaultValue="one">
          <TabsList>
            <TabsTrigger value="one">Account</TabsTrigger>
            <TabsTrigger value="two">Appearance</TabsTrigger>
          </TabsList>
          <TabsContent value="one">Account tab</TabsContent>
          <TabsContent value="two">Appearance tab</TabsContent>
        </Tabs>
        <Alert>
          <Info className="h-4 w-4" />
          <AlertTitle>Ready to restart</AlertTitle>
          <AlertDescription>The update is installed.</AlertDescription>
        </Alert>
        <Alert variant="destructive">
          <Info className="h-4 w-4" />
          <AlertTitle>Update failed</AlertTitle>
          <AlertDescription>Signature did not verify.</AlertDescription>
        </Alert>
        <Button variant="outline" onClick={() => setDialog(true)} id="kit-open-dialog">
          Open dialog
        </Button>
        <Dialog open={dialog} onOpenChange={setDialog}>
          <DialogContent>
            <DialogHeader>
              <DialogTitle>Update available</DialogTitle>
              <DialogDescription>A new version of Orvik is available.</DialogDescription>
            </DialogHeader>
            <DialogFooter>
              <Button variant="outline" onClick={() => setDialog(false)}>
                Later
              </Button>
              <Button>Update and restart</Button>
            </DialogFooter>
          </DialogContent>
        </Dialog>
      </div>
      <div className="flex flex-col gap-4">
        <Card>
          <CardHeader>
            <CardTitle>Card title</CardTitle>
            <CardDescription>Card description</CardDescription>
          </CardHeader>
          <CardContent>
            <Skeleton className="h-4 w-48" />
          </CardContent>
          <CardFooter>
            <Button size="sm">Action</Button>
          </CardFooter>
        </Card>
        <Table>
          <TableHeader>
            <TableRow>
              <TableHead>Name</TableHead>
              <TableHead>Created</TableHead>
            </TableRow>
          </TableHeader>
          <TableBody>
            <TableRow>
              <TableCell>Key one</TableCell>
              <TableCell>Today</TableCell>
            </TableRow>
            <TableRow>
              <TableCell>Key two</TableCell>
              <TableCell>Yesterday</TableCell>
            </TableRow>
          </TableBody>
        </Table>
        <GradientCard>
          <AuthCardHeader title="Welcome back" subtitle="Sign in to continue" />
        </GradientCard>
      </div>
    </div>
  );
}
