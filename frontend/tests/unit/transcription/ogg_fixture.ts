// Ogg Opus files for the tests, written here (nothing binary in the sources): mono, 48 kHz,
// 20 ms packets that are a lone CELT table-of-contents byte, which decoders play as silence.

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n << 24;
  for (let k = 0; k < 8; k += 1) c = c & 0x80000000 ? (c << 1) ^ 0x04c11db7 : c << 1;
  return c >>> 0;
});

function crc(bytes: Uint8Array): number {
  let c = 0;
  for (const b of bytes) c = ((c << 8) ^ crcTable[((c >>> 24) ^ b) & 0xff]!) >>> 0;
  return c;
}

function page(flags: number, granule: bigint, sequence: number, packets: Uint8Array[]): Uint8Array {
  const lacing: number[] = [];
  for (const p of packets) {
    for (let left = p.length; ; left -= 255) {
      lacing.push(Math.min(left, 255));
      if (left < 255) break;
    }
  }
  const body = packets.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(27 + lacing.length + body);
  const view = new DataView(out.buffer);
  out.set([0x4f, 0x67, 0x67, 0x53, 0, flags]);
  view.setBigUint64(6, granule, true);
  view.setUint32(14, 0x4d657276, true);
  view.setUint32(18, sequence, true);
  out[26] = lacing.length;
  out.set(lacing, 27);
  let at = 27 + lacing.length;
  for (const p of packets) {
    out.set(p, at);
    at += p.length;
  }
  view.setUint32(22, crc(out), true);
  return out;
}

export const kPreSkip = 312;

export function silentOggOpus(seconds: number): Uint8Array {
  const head = new Uint8Array(19);
  head.set(new TextEncoder().encode("OpusHead"));
  const hv = new DataView(head.buffer);
  head[8] = 1;
  head[9] = 1;
  hv.setUint16(10, kPreSkip, true);
  hv.setUint32(12, 48_000, true);
  const vendor = new TextEncoder().encode("mervik-tests");
  const tags = new Uint8Array(8 + 4 + vendor.length + 4);
  tags.set(new TextEncoder().encode("OpusTags"));
  new DataView(tags.buffer).setUint32(8, vendor.length, true);
  tags.set(vendor, 12);
  const pages = [page(2, 0n, 0, [head]), page(0, 0n, 1, [tags])];
  const total = seconds * 50;
  let sequence = 2;
  for (let done = 0; done < total; ) {
    const n = Math.min(50, total - done);
    done += n;
    const granule = BigInt(kPreSkip + done * 960);
    pages.push(page(done === total ? 4 : 0, granule, sequence++, Array.from({ length: n }, () => Uint8Array.of(0xf8))));
  }
  const out = new Uint8Array(pages.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of pages) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
