// The Node application of the bundled-libraries tests: `main.js NAME
// STATUS` forks itself through process.execPath, starts the system's shell
// and exits with STATUS.
const { execFileSync, fork } = require("child_process");
const crypto = require("crypto");

if (process.argv[2] === "--again") {
  process.send({ again: process.pid }, () => process.exit(0));
} else {
  const [name, status] = process.argv.slice(2);
  console.log(`Hello, ${name}!`);
  console.log("crypto", crypto.createHash("sha256").update("zolvar").digest("hex").length);
  console.log("library path", process.env.LD_LIBRARY_PATH === undefined ? "unset" : "set");
  console.log(execFileSync("/bin/sh", ["-c", "echo shell ok"]).toString().trim(), 0);
  const child = fork(__filename, ["--again"]);
  let answered = false;
  child.on("message", (message) => {
    answered = message.again !== process.pid;
  });
  child.on("exit", (code) => {
    console.log("again", answered, code);
    process.exitCode = Number(status);
  });
}
