// Reads a PMTiles archive with the pmtiles package of npm, a reader independent of tolsow.
// Usage: node read_pmtiles.mjs TOOLS_DIR ARCHIVE TILE_LIST
// Prints one JSON line with the header and the metadata, then for each "z/x/y" line of
// TILE_LIST "z/x/y HEX" with the tile's bytes in hexadecimal, or "z/x/y absent".
import { createRequire } from "node:module";
import { open, readFile } from "node:fs/promises";

const [toolsDir, archive, listFile] = process.argv.slice(2);
const { PMTiles } = createRequire(toolsDir + "/")("pmtiles");

// A Source over a local file: the ranges the reader asks for, cut at the file's end.
class LocalFileSource {
  constructor(path) {
    this.path = path;
    this.file = open(path);
  }
  getKey() {
    return this.path;
  }
  async getBytes(offset, length) {
    const file = await this.file;
    const buffer = Buffer.alloc(length);
    const { bytesRead } = await file.read(buffer, 0, length, offset);
    return { data: buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + bytesRead) };
  }
}

const source = new LocalFileSource(archive);
const reader = new PMTiles(source);
const header = await reader.getHeader();
const metadata = await reader.getMetadata();
console.log(JSON.stringify({ header, metadata }));
const lines = (await readFile(listFile, "utf8")).split("\n").filter((l) => l.length > 0);
for (const line of lines) {
  const [z, x, y] = line.split("/").map(Number);
  const tile = await reader.getZxy(z, x, y);
  console.log(`${line} ${tile ? Buffer.from(tile.data).toString("hex") : "absent"}`);
}
await (await source.file).close();
