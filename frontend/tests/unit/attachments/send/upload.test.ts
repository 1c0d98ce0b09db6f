import { describe, expect, it } from "vitest";
import { uploadAddress, uploadDocument, type UploadRequest } from "../../../../src/attachments/send/upload";

const request: UploadRequest = { session: "s 1", chat: "dm-1", name: "отчёт & итог.pdf", tag: "00112233445566778899aabb", replyTo: "", body: new Blob(["12345"]) };

describe("uploading a page-chosen file", () => {
  it("posts to \"document\" with the query and the mobile header", async () => {
    const posts: { url: string; init: RequestInit }[] = [];
    const result = await uploadDocument(async (url, init) => {
      posts.push({ url, init });
      return new Response(JSON.stringify("aaaaaaaaaaaaaaaaaaaaaaaa"));
    }, { ...request, replyTo: "m7" });
    expect(result).toBe("aaaaaaaaaaaaaaaaaaaaaaaa");
    const url = new URL(posts[0]!.url, "http://127.0.0.1/page/");
    expect(url.pathname).toBe("/page/document");
    expect(Object.fromEntries(url.searchParams)).toEqual({ session: "s 1", room: "dm-1", name: "отчёт & итог.pdf", size: "5", clientTag: request.tag, replyTo: "m7" });
    expect(posts[0]!.init.method).toBe("POST");
    expect(posts[0]!.init.headers).toEqual({ "X-Mervik-Mobile": "1" });
    expect(posts[0]!.init.body).toBe(request.body);
  });

  it("has no reply parameter without a reply", () => {
    expect(new URL(uploadAddress(request), "http://127.0.0.1/").searchParams.has("replyTo")).toBe(false);
  });

  it.each([
    ["the refusal's text", new Response("Файловый буфер заполнен", { status: 413 }), "Файловый буфер заполнен"],
    ["an answer that is not JSON", new Response("<html>", { status: 200 }), /Неверный ответ/],
    ["an answer that is not a string", new Response("{}", { status: 200 }), /Неверный ответ/],
  ])("rejects with %s", async (_name, response, text) => {
    const attempt = uploadDocument(async () => response, request);
    if (typeof text === "string") await expect(attempt).rejects.toBe(text);
    else await expect(attempt).rejects.toMatch(text);
  });

  it.each(["", "full", "canceled"])("passes the result %j on as it is", async (result) => {
    await expect(uploadDocument(async () => new Response(JSON.stringify(result)), request)).resolves.toBe(result);
  });
});
