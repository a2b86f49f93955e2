export { BoxConnectStep, type BoxConnectProps as BoxConnectStepProps } from "./connect-screen";
