export { SignInPage } from "./sign-in-page";
export { ForcedPasswordChange, EnrolmentForm, ChangePasswordCard } from "./password-screens";
