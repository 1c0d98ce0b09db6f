// The local addresses of an attachment's copy and its video cover.

export function previewUrl(id: string, connection: string): string {
  return `/attachment-preview/${encodeURIComponent(id)}?${new URLSearchParams({ session: connection }).toString()}`;
}

export function coverUrl(id: string, connection: string): string {
  return `${previewUrl(id, connection)}&cover=1`;
}
