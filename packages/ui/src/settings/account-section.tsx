// The account section of the settings page: sign-in form, codes, confirmation and the signed-in panel.
import { useState } from "react";
import type { AccountView } from "../bridge/schemas";
import { accountActions } from "../actions";
import { Button } from "../kit/button";
import { QrCode, LoadingIndicator } from "../kit/status";
import { Heading, Text } from "../kit/text";
import { PASSWORD_MAX_BYTES, TextField } from "../kit/text-field";
import { useSay } from "../stores/use-say";
import { words } from "../texts/words";
import { BusyButton } from "../kit/page-parts";
import { accountSection, APPROVE_CODE_MAX } from "./account";

function Status({ text }: { text: string }) {
  return (
    <Text role="status" aria-live="polite" tone="onSurfaceVariant">
      {text}
    </Text>
  );
}

export function AccountSectionContent({ view }: { view: AccountView }) {
  const say = useSay();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [code, setCode] = useState("");
  const [localError, setLocalError] = useState<string | null>(null);
  const section = accountSection(view, localError);
  if (!section) return null;
  const content = section.content;

  // Commands that answer with a result: the answer becomes the local error unless it is "ok".
  const withResult = async (run: () => Promise<string>): Promise<boolean> => {
    setLocalError(null);
    const answer = await run();
    if (answer !== "ok") setLocalError(answer);
    return answer === "ok";
  };
  const typed = (set: (v: string) => void) => (value: string) => {
    setLocalError(null);
    set(value);
  };
  const sendLink = () =>
    void withResult(() =>
      accountActions.sendLink(email, {
        title: say(words("desktop.settings.account.callback.title")),
        done: say(words("desktop.settings.account.callback.done")),
        refused: say(words("desktop.settings.account.callback.refused")),
      }),
    );
  const signIn = () =>
    void withResult(() => accountActions.signInWithPassword(email, password)).then((ok) => ok && setPassword(""));
  const approve = () => void withResult(() => accountActions.approveCode(code)).then((ok) => ok && setCode(""));

  let body: React.ReactNode;
  switch (content.kind) {
    case "signInForm":
      body = (
        <>
          <Text tone="onSurfaceVariant">{say(words("desktop.settings.account.signedOut.body"))}</Text>
          <div className="flex">
            <Button label={say(words("desktop.settings.account.phone.start"))} onPress={() => void withResult(accountActions.startLink)} />
          </div>
          <TextField
            label={say(words("desktop.settings.account.email.label"))}
            value={email}
            onChange={typed(setEmail)}
            keyboard="email"
            autofill="email"
            hint={say(words("desktop.settings.account.email.hintEither"))}
            error={content.error ? say(content.error) : null}
            onSubmit={() => (password === "" ? sendLink() : signIn())}
          />
          <TextField
            label={say(words("desktop.settings.account.password.label"))}
            value={password}
            onChange={typed(setPassword)}
            hidden={!showPassword}
            autofill="current-password"
            maxBytes={PASSWORD_MAX_BYTES}
            onSubmit={signIn}
            trailing={{
              glyph: showPassword ? "visibility_off" : "visibility",
              label: say(words(showPassword ? "desktop.settings.account.password.hide" : "desktop.settings.account.password.show")),
              onPress: () => setShowPassword((s) => !s),
            }}
          />
          {content.notice && <Status text={say(content.notice)} />}
          <div className="flex flex-wrap items-center gap-2">
            <Button variant="tonal" label={say(words("desktop.settings.account.password.signIn"))} onPress={signIn} />
            <BusyButton
              variant="outlined"
              label={say(words("desktop.settings.account.send"))}
              busyLabel={content.sending ? say(words("desktop.settings.account.sending")) : null}
              onPress={sendLink}
            />
            <BusyButton
              variant="text"
              label={say(words("desktop.settings.account.password.forgot"))}
              busyLabel={content.resetting ? say(words("desktop.settings.account.sending")) : null}
              onPress={() => void withResult(() => accountActions.sendPasswordReset(email))}
            />
          </div>
        </>
      );
      break;
    case "working":
      body = (
        <div role="status" aria-live="polite" className="flex items-center gap-3">
          <LoadingIndicator name={say(content.text)} kind="small" />
          <Text>{say(content.text)}</Text>
        </div>
      );
      break;
    case "linkSent":
      body = (
        <>
          <Status text={say(content.text)} />
          <div className="flex">
            <Button variant="outlined" label={say(words("desktop.settings.account.cancel"))} onPress={accountActions.cancelLink} />
          </div>
        </>
      );
      break;
    case "codeShown":
      body = (
        <>
          <Heading level={3} variant="titleMedium">
            {say(words("desktop.settings.account.phone.title"))}
          </Heading>
          <Text tone="onSurfaceVariant">{say(content.steps)}</Text>
          <div className="flex flex-wrap items-center gap-6">
            <QrCode value={content.qr} size={184} name={say(words("desktop.settings.account.phone.qrLabel"))} />
            <div className="flex flex-col gap-1">
              <Text variant="displaySmall" data-testid="account-code" className="whitespace-nowrap">
                {content.code}
              </Text>
              <Text variant="bodySmall" tone="onSurfaceVariant">
                {say(words("desktop.settings.account.phone.expires"))}
              </Text>
            </div>
          </div>
          <div className="flex flex-wrap gap-2">
            <Button variant="outlined" label={say(words("desktop.settings.account.cancel"))} onPress={accountActions.cancelLink} />
            {content.testApprove && (
              <Button variant="text" label={say(words("desktop.settings.account.phone.testApprove"))} onPress={() => void accountActions.testApprove()} />
            )}
          </div>
        </>
      );
      break;
    case "confirm":
      body = (
        <>
          <Heading level={3} variant="titleMedium">
            {say(content.title)}
          </Heading>
          <Text tone="onSurfaceVariant">{say(content.body)}</Text>
          <div className="flex flex-wrap gap-2">
            <Button label={say(words("desktop.settings.account.approved.yes"))} onPress={() => void accountActions.confirmLink()} />
            <Button variant="outlined" label={say(words("desktop.settings.account.approved.no"))} onPress={accountActions.declineLink} />
          </div>
        </>
      );
      break;
    case "signedIn":
      body = (
        <>
          <Text variant="bodyLarge">{say(content.text)}</Text>
          <div className="flex flex-wrap items-center gap-2">
            <Button variant="text" label={say(words("desktop.settings.account.signOut"))} onPress={accountActions.signOut} />
            <BusyButton
              variant="text"
              label={say(words("desktop.settings.account.signOutOthers"))}
              busyLabel={content.signingOutOthers ? say(words("desktop.settings.account.signOutOthersBusy")) : null}
              onPress={() => void withResult(accountActions.signOutOthers)}
            />
          </div>
          {content.othersSignedOut && <Status text={say(words("desktop.settings.account.othersSignedOut"))} />}
          <div className="flex flex-col gap-3 border-0 border-t border-solid border-outline-variant pt-4">
            <Heading level={3} variant="titleMedium">
              {say(words("desktop.settings.account.approve.title"))}
            </Heading>
            <Text tone="onSurfaceVariant">{say(words("desktop.settings.account.approve.body"))}</Text>
            <TextField
              label={say(words("desktop.settings.account.approve.label"))}
              value={code}
              onChange={typed(setCode)}
              keyboard="numeric"
              autofill="one-time-code"
              maxLength={APPROVE_CODE_MAX}
              error={content.error ? say(content.error) : null}
              onSubmit={approve}
            />
            {content.approveNotice && <Status text={say(content.approveNotice)} />}
            <div className="flex">
              <BusyButton
                variant="tonal"
                label={say(words("desktop.settings.account.approve.button"))}
                busyLabel={content.approving ? say(words("desktop.settings.account.approve.approving")) : null}
                onPress={approve}
              />
            </div>
          </div>
        </>
      );
      break;
  }
  return (
    <div className="flex flex-col gap-4 py-4">
      {body}
      {section.testNote && (
        <Text variant="bodySmall" tone="onSurfaceVariant">
          {say(section.testNote)}
        </Text>
      )}
    </div>
  );
}
