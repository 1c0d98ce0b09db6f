// The settings tab "Steam": who sees the game being played, with the last sample's status.

import "./steam.css";
import { kSteamAudiences, kSteamTexts, type SteamSharing } from "./sharing";

export function SteamTab({ steam }: { steam: SteamSharing }) {
  const disabled = steam.disabled.value;
  const audience = steam.audience.value;
  return (
    <div class="steam-tab">
      <fieldset class="steam-audience" disabled={disabled}>
        <legend>{kSteamTexts.choice}</legend>
        {kSteamAudiences.map((option) => (
          <label key={option.value} class="steam-option">
            <input
              type="radio"
              name="steam-audience"
              value={option.value}
              checked={audience === option.value}
              disabled={disabled}
              onChange={() => void steam.choose(option.value)}
            />
            {option.label}
          </label>
        ))}
      </fieldset>
      <p class="steam-hint">{kSteamTexts.help}</p>
      <p id="steam-status" class="steam-status" role="status" aria-live="polite">
        {steam.status.value}
      </p>
    </div>
  );
}
