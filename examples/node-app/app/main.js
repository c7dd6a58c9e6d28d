// A small application that the node binary packed beside it runs; its
// module comes from node_modules/ beside it.
const path = require("path");
const { greet } = require("greeting");

console.log(greet(process.argv[2] || "world"));
console.log(JSON.stringify({ node: process.version, module: path.dirname(require.resolve("greeting")) }));
