// A poll in the history: its kind, the question, the chart of votes, the option buttons and the
// total; an open poll's chart opens the list of who voted for what.

import { useState } from "preact/hooks";
import type { Message, Poll } from "../protocol/records";
import { Modal, type ModalHost } from "../views/dialog";
import { Avatar, type AvatarHost } from "../views/avatar";
import type { Polls } from "./polls";
import { kMaxSegmentAvatars, kPollTexts, optionColor, share, totalVotes, votesText } from "./rules";
import "./polls.css";

export interface PollCardProps {
  page: ModalHost & AvatarHost;
  polls: Polls;
  chat: string;
  message: Message;
  poll: Poll;
  writable: boolean;
}

function Chart({ page, poll, total, onOpen }: { page: AvatarHost; poll: Poll; total: number; onOpen: (() => void) | null }) {
  if (total === 0) return null;
  const segments = poll.options.map((o, i) =>
    o.count > 0 ? (
      <span key={i} class="poll-segment" style={`flex-grow:${o.count};background:${optionColor(i)}`} title={`${o.text} · ${o.count}`}>
        {!poll.anonymous &&
          o.voters.slice(0, kMaxSegmentAvatars).map((v, n) => <Avatar key={n} page={page} name={v.name} size={16} />)}
      </span>
    ) : null,
  );
  if (onOpen === null) return <div class="poll-chart">{segments}</div>;
  return (
    <button type="button" class="poll-chart" aria-label={kPollTexts.voters} title={kPollTexts.voters} onClick={onOpen}>
      {segments}
    </button>
  );
}

function VotersDialog({ page, poll, onClose }: { page: ModalHost & AvatarHost; poll: Poll; onClose: () => void }) {
  return (
    <Modal page={page} id="poll-voters" title={kPollTexts.voters} onClose={onClose}>
      <div class="poll-voters">
        {poll.options.map((o, i) => (
          <section key={i} class="poll-voters-option">
            <h3 style={`border-color:${optionColor(i)}`}>
              {o.text} · {o.count}
            </h3>
            <ul>
              {o.voters.map((v, n) => (
                <li key={n}>
                  <Avatar page={page} name={v.name} size={24} />
                  <span class="poll-voter-name">{v.name}</span>
                  {v.friendId !== "" && <span class="poll-voter-id">@{v.friendId}</span>}
                </li>
              ))}
            </ul>
          </section>
        ))}
      </div>
    </Modal>
  );
}

export function PollCard({ page, polls, chat, message, poll, writable }: PollCardProps) {
  const [voters, setVoters] = useState(false);
  const total = totalVotes(poll);
  return (
    <div class="poll-card" data-message={message.id}>
      <p class="poll-kind">{poll.anonymous ? kPollTexts.anonymous : kPollTexts.open}</p>
      {message.text !== "" && <p class="poll-question">{message.text}</p>}
      <Chart page={page} poll={poll} total={total} onOpen={poll.anonymous ? null : () => setVoters(true)} />
      <div class="poll-options">
        {poll.options.map((o, i) => {
          const mine = poll.myChoice === i;
          return (
            <button
              key={i}
              type="button"
              class={`poll-option${mine ? " chosen" : ""}`}
              aria-pressed={mine}
              disabled={!writable}
              onClick={() => polls.vote(chat, message.id, i)}
            >
              <span class="poll-option-mark" style={`background:${optionColor(i)}`} aria-hidden="true">
                {mine ? "✓" : ""}
              </span>
              <span class="poll-option-text">{o.text}</span>
              <span class="poll-option-share">{share(o.count, total)}%</span>
              <span class="poll-option-count">{o.count}</span>
            </button>
          );
        })}
      </div>
      <p class="poll-total">{votesText(total)}</p>
      {voters && <VotersDialog page={page} poll={poll} onClose={() => setVoters(false)} />}
    </div>
  );
}
