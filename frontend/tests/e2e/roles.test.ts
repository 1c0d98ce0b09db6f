// Channel roles through the service with two signed-in pages: the owner makes a role with a
// right and a badge and gives it to a member through "Участники"; the member's page gains the
// right (sets another member's badge) and loses it when the owner takes the role away. Before
// that, the member's own attempt is refused.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { accountRows, control, createAccount, launchBrowser, openPage, openSwitcher, shot, signInByEmail, startStack, waitOnline, type ServiceAccount, type Stack } from "./harness";

let stack: Stack;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let ownerPage: Page;
let memberPage: Page;
let owner: ServiceAccount;
let member: ServiceAccount;
let third: ServiceAccount;
let channelId = "";

const kChannel = "Гильдия";

beforeAll(async () => {
  stack = await startStack();
  const stamp = Date.now();
  owner = await createAccount(stack.devOrigin, `roles-owner-${stamp}@mervik.local`, "Ольга");
  member = await createAccount(stack.devOrigin, `roles-member-${stamp}@mervik.local`, "Максим");
  third = await createAccount(stack.devOrigin, `roles-third-${stamp}@mervik.local`, "Тимур");
  const ids: string[] = [];
  for (const who of [member, third]) {
    await control(stack.devOrigin, "/control/friendships", { a: owner.email, b: who.email });
    ids.push((await control<{ memberId: string }>(stack.devOrigin, `/control/users?account=${encodeURIComponent(who.email)}`)).memberId);
  }
  await control(stack.devOrigin, "/control/commands", { account: owner.email, command: { type: "create", name: kChannel, targets: ids, browse: false } });
  // One window signs in both accounts (the owner stays active); the member gets an account window.
  browser = await launchBrowser();
  ownerPage = await openPage(browser.context, stack.launchUrl);
  await signInByEmail(ownerPage, member);
  await signInByEmail(ownerPage, owner);
  await openSwitcher(ownerPage);
  await ownerPage.waitForFunction(() => document.querySelectorAll("#account-switcher li.account-row").length === 2);
  const memberAccountId = (await accountRows(ownerPage)).find((r) => r.name === "Максим")!.id;
  await ownerPage.keyboard.press("Escape");
  const memberWindow = await stack.startClient(["--account-window", memberAccountId]);
  memberPage = await openPage(browser.context, memberWindow.launchUrl);
  await waitOnline(memberPage);
  channelId = (await ownerPage.getAttribute(`#rooms li.channel:has(.channel-name:text-is("${kChannel}"))`, "data-id")) ?? "";
}, 150000);

afterAll(async () => {
  await browser?.close();
  await stack?.stop();
});

const channelRow = `#rooms li.channel:has(.channel-name:text-is("${kChannel}"))`;

// The channel's menu entries, opened from its row and closed again.
async function menuEntries(page: Page): Promise<string[]> {
  // A page in the background draws late (its effects wait for a frame); each step fronts its page.
  await page.bringToFront();
  await page.click(`${channelRow} .channel-open`, { button: "right" });
  await page.waitForSelector("#channel-menu");
  const entries = await page.locator('#channel-menu [role="menuitem"]').allTextContents();
  // The menu takes keys once it has moved the focus to its first entry.
  await page.waitForSelector('#channel-menu [role="menuitem"]:focus');
  await page.keyboard.press("Escape");
  await page.waitForSelector("#channel-menu", { state: "detached" });
  return entries;
}

async function openMenuEntry(page: Page, label: string): Promise<void> {
  await page.bringToFront();
  await page.click(`${channelRow} .channel-open`, { button: "right" });
  await page.click(`#channel-menu [role="menuitem"]:text-is("${label}")`);
}

async function giveRole(roleName: string): Promise<void> {
  await openMenuEntry(ownerPage, "Участники");
  await ownerPage.click(`#channel-members-dialog .member-row[data-friend="${member.friendId}"] .member-rights`);
  await ownerPage.waitForSelector("#permissions-dialog");
  await ownerPage.selectOption("#member-role", { label: roleName });
  await ownerPage.click("#member-rights-save");
  await ownerPage.waitForSelector("#permissions-dialog", { state: "detached", timeout: 15000 });
}

// Waits until `page`'s menu for the channel does (or does not) offer "Участники"; the menu is
// read afresh each time because it is built when it opens.
async function waitMembersEntry(page: Page, shown: boolean): Promise<void> {
  await expect.poll(async () => (await menuEntries(page)).includes("Участники"), { timeout: 15000, interval: 250 }).toBe(shown);
}

it("a role's right and badge reach the member and go when the role is taken away", async () => {
  expect(channelId).not.toBe("");
  await ownerPage.click(`${channelRow} .channel-open`);
  await memberPage.click(`${channelRow} .channel-open`);

  // Without the right the member is refused, and the page offers no such control.
  const refused = await control<{ replies: { type: string; command?: string; text?: string }[] }>(stack.devOrigin, "/control/commands", {
    account: member.email,
    command: { type: "setMemberBadge", room: channelId, friendId: third.friendId, badge: { label: "Захват", color: "#000000" } },
  });
  expect(refused.replies).toContainEqual({ type: "error", command: "setMemberBadge", text: "Недостаточно прав" });
  expect(await menuEntries(memberPage)).not.toContain("Участники");

  // The owner makes the role.
  await openMenuEntry(ownerPage, "Роли");
  await ownerPage.waitForSelector("#roles-dialog");
  await ownerPage.selectOption("#role-select", "");
  await ownerPage.fill("#role-name", "Модератор");
  await ownerPage.fill("#role-badge", "Мод");
  await ownerPage.check('#roles-dialog input[data-permission="setMemberBadge"]');
  await ownerPage.click("#role-save");
  await ownerPage.waitForSelector('#roles-dialog .role-status:text-is("Роль сохранена.")', { timeout: 15000 });
  await ownerPage.click("#roles-dialog .dialog-actions .close");
  await ownerPage.waitForSelector("#roles-dialog", { state: "detached" });

  // ... and gives it through "Участники"; the list shows the member's new badge.
  await giveRole("Модератор");
  await openMenuEntry(ownerPage, "Участники");
  await ownerPage.waitForSelector(`#channel-members-dialog .member-row[data-friend="${member.friendId}"] .member-badge-preview:text-is("Мод")`, { timeout: 15000 });
  await shot(ownerPage, "roles-members.png");
  await ownerPage.click("#channel-members-dialog .dialog-head .close");
  await ownerPage.waitForSelector("#channel-members-dialog", { state: "detached" });

  // The member's page gains the right and uses it.
  await waitMembersEntry(memberPage, true);
  await openMenuEntry(memberPage, "Участники");
  await memberPage.click(`#channel-members-dialog .member-row[data-friend="${third.friendId}"] .member-badge`);
  await memberPage.waitForSelector("#member-badge-dialog");
  await memberPage.fill("#member-badge-label", "Новичок");
  await memberPage.click("#member-badge-save");
  await memberPage.waitForSelector("#member-badge-dialog", { state: "detached", timeout: 15000 });
  await openMenuEntry(memberPage, "Участники");
  await memberPage.waitForSelector(`#channel-members-dialog .member-row[data-friend="${third.friendId}"] .member-badge-preview:text-is("Новичок")`, { timeout: 15000 });
  await memberPage.click("#channel-members-dialog .dialog-head .close");
  await memberPage.waitForSelector("#channel-members-dialog", { state: "detached" });

  // Back to the default role: the right is gone from the member's page and the service.
  await giveRole("Участник");
  await waitMembersEntry(memberPage, false);
  const again = await control<{ replies: { type: string; command?: string; text?: string }[] }>(stack.devOrigin, "/control/commands", {
    account: member.email,
    command: { type: "setMemberBadge", room: channelId, friendId: third.friendId, badge: {} },
  });
  expect(again.replies).toContainEqual({ type: "error", command: "setMemberBadge", text: "Недостаточно прав" });
}, 150000);
