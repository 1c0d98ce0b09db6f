// The page's file chooser: a hidden file input, resolved with the chosen files when it closes
// (none when the user cancelled). Not every web view reports a cancelled chooser, so `closed`
// is also told when the window gets its focus back: the chooser's activity ends then, while a
// late "change" still delivers the files.

let open: HTMLInputElement | null = null;

export function chooseWithInput(accept: string, multiple: boolean, closed: () => void = () => undefined): Promise<File[]> {
  // A chooser that never reported its end is dropped with the next one.
  open?.remove();
  return new Promise((resolve) => {
    const input = document.createElement("input");
    open = input;
    input.type = "file";
    input.accept = accept;
    input.multiple = multiple;
    input.style.display = "none";
    let settled = false;
    const done = (files: File[]) => {
      window.removeEventListener("focus", closed);
      closed();
      if (settled) return;
      settled = true;
      input.remove();
      if (open === input) open = null;
      resolve(files);
    };
    input.addEventListener("change", () => done([...(input.files ?? [])]));
    input.addEventListener("cancel", () => done([]));
    window.addEventListener("focus", closed, { once: true });
    document.body.append(input);
    input.click();
  });
}
