"""Reads an MBTiles archive with Python's sqlite3, a reader independent of tolsow.

Usage: python3 read_mbtiles.py ARCHIVE
Prints one JSON line with the metadata and the row counts of images and map, then one line
"z/x/tile_row HEX" per row of the tiles view, the tile's bytes in hexadecimal.
"""
import json
import sqlite3
import sys

db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
metadata = dict(db.execute("SELECT name, value FROM metadata"))
counts = {table: db.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
          for table in ("images", "map")}
print(json.dumps({"metadata": metadata, **counts}))
for z, x, row, data in db.execute(
        "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles"):
    print(f"{z}/{x}/{row} {data.hex()}")
