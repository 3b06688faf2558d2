// The npm registry's Sparkplug B decoder, which we did not write, reading the
// payload files named on the command line: one JSON line each, 64-bit numbers
// as decimal text.
const sparkplug = require("sparkplug-payload").get("spBv1.0");
const fs = require("fs");

const plain = (key, value) => {
  if (value && typeof value === "object" && "low" in value && "high" in value && "unsigned" in value) {
    return (BigInt(value.high >>> 0) * 4294967296n + BigInt(value.low >>> 0)).toString();
  }
  return value;
};

for (const file of process.argv.slice(2)) {
  const payload = sparkplug.decodePayload(new Uint8Array(fs.readFileSync(file)));
  console.log(JSON.stringify(payload, plain));
}
