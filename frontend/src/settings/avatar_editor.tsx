// The avatar crop editor: a square frame over the chosen picture, moved with the pointer or the
// arrow keys and sized by the zoom; the result is the 256 × 256 JPEG of the frame.

import { useEffect, useRef, useState } from "preact/hooks";
import { cropSquare, encodeAvatar, kAvatarLoading, kAvatarOpening, kAvatarTypes, kZoomMax, kZoomMin, kZoomStart } from "./avatar_encode";

// The picture is shown this wide (or high) with the frame over it.
const kStagePx = 256;
// Arrow keys move the frame by this share of the free room (Shift: the larger step).
const kStep = 0.02;
const kLargeStep = 0.1;

export function AvatarEditor({ onDone, onCancel }: { onDone: (base64: string) => void; onCancel: () => void }) {
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  const [status, setStatus] = useState("");
  const [zoom, setZoom] = useState(kZoomStart);
  const [pos, setPos] = useState({ x: 0.5, y: 0.5 });
  const [preview, setPreview] = useState("");
  const url = useRef("");
  useEffect(() => () => void (url.current !== "" && URL.revokeObjectURL(url.current)), []);
  useEffect(() => {
    if (!image) return;
    try {
      setPreview(encodeAvatar(image, cropSquare(image.naturalWidth, image.naturalHeight, zoom, pos.x, pos.y)));
      setStatus("");
    } catch (err) {
      setStatus(err instanceof Error ? err.message : String(err));
    }
  }, [image, zoom, pos.x, pos.y]);

  const choose = (file: File | undefined) => {
    if (!file || !(kAvatarTypes as readonly string[]).includes(file.type)) return;
    if (url.current !== "") URL.revokeObjectURL(url.current);
    url.current = URL.createObjectURL(file);
    setImage(null);
    setStatus(kAvatarOpening);
    const img = new Image();
    img.onload = () => setImage(img);
    img.onerror = () => setStatus("Не удалось открыть изображение");
    img.src = url.current;
  };

  const onKey = (e: KeyboardEvent) => {
    const step = e.shiftKey ? kLargeStep : kStep;
    const moves: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    const m = moves[e.key];
    if (!m) return;
    e.preventDefault();
    setPos((p) => ({ x: Math.min(1, Math.max(0, p.x + m[0])), y: Math.min(1, Math.max(0, p.y + m[1])) }));
  };

  // Dragging moves the frame by the pointer's movement over the room the frame leaves free.
  const drag = useRef<{ x: number; y: number } | null>(null);
  const scale = image ? kStagePx / Math.max(image.naturalWidth, image.naturalHeight) : 1;
  const crop = image ? cropSquare(image.naturalWidth, image.naturalHeight, zoom, pos.x, pos.y) : null;
  const onMove = (e: PointerEvent) => {
    if (!drag.current || !image || !crop) return;
    const roomX = (image.naturalWidth - crop.side) * scale;
    const roomY = (image.naturalHeight - crop.side) * scale;
    const dx = e.clientX - drag.current.x;
    const dy = e.clientY - drag.current.y;
    drag.current = { x: e.clientX, y: e.clientY };
    setPos((p) => ({
      x: roomX > 0 ? Math.min(1, Math.max(0, p.x + dx / roomX)) : p.x,
      y: roomY > 0 ? Math.min(1, Math.max(0, p.y + dy / roomY)) : p.y,
    }));
  };

  return (
    <div class="avatar-editor" id="avatar-editor">
      <input type="file" id="avatar-file" accept={kAvatarTypes.join(",")} onChange={(e) => choose((e.currentTarget as HTMLInputElement).files?.[0])} />
      {image && crop && (
        <div
          class="avatar-stage"
          style={{ width: `${image.naturalWidth * scale}px`, height: `${image.naturalHeight * scale}px`, backgroundImage: `url("${url.current}")` }}
          tabIndex={0}
          role="application"
          aria-label="Рамка аватарки"
          onKeyDown={onKey}
          onPointerDown={(e) => {
            drag.current = { x: e.clientX, y: e.clientY };
            (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
          }}
          onPointerMove={onMove}
          onPointerUp={() => (drag.current = null)}
          onPointerCancel={() => (drag.current = null)}
        >
          <div
            class="avatar-crop"
            style={{ left: `${crop.sx * scale}px`, top: `${crop.sy * scale}px`, width: `${crop.side * scale}px`, height: `${crop.side * scale}px` }}
          />
        </div>
      )}
      <div class="avatar-frame">
        {preview !== "" && (
          <>
            <figure>
              <img id="avatar-square" alt="В профиле" src={`data:image/jpeg;base64,${preview}`} width={128} height={128} />
              <figcaption>В профиле</figcaption>
            </figure>
            <figure>
              <img id="avatar-round" class="round" alt="В круге" src={`data:image/jpeg;base64,${preview}`} width={128} height={128} />
              <figcaption>В круге</figcaption>
            </figure>
          </>
        )}
      </div>
      <label>
        Масштаб
        <input type="range" id="avatar-zoom" min={kZoomMin} max={kZoomMax} value={zoom} onInput={(e) => setZoom(Number((e.currentTarget as HTMLInputElement).value))} />
      </label>
      <p role="status" id="avatar-status">
        {status}
      </p>
      <button
        type="button"
        id="avatar-apply"
        onClick={() => {
          if (!image || preview === "") setStatus(url.current !== "" ? kAvatarLoading : status);
          else onDone(preview);
        }}
      >
        Готово
      </button>
      <button type="button" onClick={onCancel}>
        Отмена
      </button>
    </div>
  );
}
