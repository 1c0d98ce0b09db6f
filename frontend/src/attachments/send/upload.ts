// A page-chosen file goes to the backend's "document" route; its answer is a send result.

export interface UploadRequest {
  session: string;
  chat: string;
  name: string;
  tag: string;
  replyTo: string;
  body: Blob;
}

export function uploadAddress(r: UploadRequest): string {
  const query = new URLSearchParams({ session: r.session, room: r.chat, name: r.name, size: String(r.body.size), clientTag: r.tag });
  if (r.replyTo !== "") query.set("replyTo", r.replyTo);
  return `document?${query.toString()}`;
}

// Resolves with the send result; rejects with the answer's text when the backend refused.
export async function uploadDocument(fetcher: (input: string, init: RequestInit) => Promise<Response>, r: UploadRequest): Promise<string> {
  const response = await fetcher(uploadAddress(r), { method: "POST", headers: { "X-Mervik-Mobile": "1" }, body: r.body });
  const text = await response.text();
  if (!response.ok) throw text !== "" ? text : `HTTP ${response.status}`;
  let result: unknown;
  try {
    result = JSON.parse(text);
  } catch {
    throw `Неверный ответ на отправку файла: ${text.slice(0, 200)}`;
  }
  if (typeof result !== "string") throw "Неверный ответ на отправку файла";
  return result;
}
