# The one-row-per-record example of tools/wireshark/README.md (and README.md):
# thread and SQL text of every SQL start, tab-separated, one line per record.
# Sourced by the tshark tests; keep it the same as the documented command.
#
#   sql_rows CAPTURE PORT DISSECTOR_LUA
sql_rows() {
  tshark -n -r "$1" -X lua_script:"$3" -d tcp.port=="$2",orvprobe \
      -Y 'orvprobe.kind == "DC2PS_SQL_START_RECORD"' -T json -j orvprobe --no-duplicate-keys |
    jq -r '.[]._source.layers.orvprobe | (arrays | .[]), objects
           | select(."orvprobe.kind" == "DC2PS_SQL_START_RECORD")
           | [."orvprobe.thread", ."orvprobe.sql"] | @tsv'
}
