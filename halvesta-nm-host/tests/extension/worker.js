// Runs when the test loads the extension: sends one "health" message (the
// browser starts a host for that message alone) and one "scan" message over a
// kept port, and posts each reply, or the browser's error, to the test's
// receiver named in config.json.
const HOST = "com.halvesta.agent";

async function post(receiver, name, outcome) {
  await fetch(`http://127.0.0.1:${receiver}/${name}`, { method: "POST", body: JSON.stringify(outcome) });
}

function outcome(reply) {
  const error = chrome.runtime.lastError;
  return error ? { browser_error: error.message } : { reply };
}

async function main() {
  const config = await (await fetch(chrome.runtime.getURL("config.json"))).json();

  chrome.runtime.sendNativeMessage(HOST, { op: "health" }, (reply) => post(config.receiver, "health", outcome(reply)));

  const port = chrome.runtime.connectNative(HOST);
  let answered = false;
  port.onMessage.addListener((reply) => {
    answered = true;
    port.disconnect();
    post(config.receiver, "scan", { reply });
  });
  port.onDisconnect.addListener(() => {
    if (!answered) post(config.receiver, "scan", outcome(undefined));
  });
  port.postMessage({ op: "scan", ...config.scan });
}

main().catch((e) => console.error("native host test:", e));
