// Checks a file of Kubernetes objects offline, without a cluster:
//   node check.js MODULES_DIR FILE OUT_DIR
// Each object is validated against the schema of its kind (kubernetes-models,
// installed under MODULES_DIR/node_modules), and the CronJob is held to what
// cdnlog's exit statuses ask of a scheduler. The CronJob's shell wrapper and
// the ConfigMap's domain list are written to OUT_DIR (wrapper.sh, domains)
// for the caller to run. Prints one line per fault and exits 1 if any.
"use strict";

const fs = require("fs");
const path = require("path");

const [modules, file, outDir] = process.argv.slice(2);
const load = (name) => require(path.join(modules, "node_modules", name));
const YAML = load("yaml");

const faults = [];
const fault = (text) => faults.push(text);
const expect = (what, got, want) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    fault(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
};

// Kubernetes reads YAML 1.1 (0440 is octal there).
const objects = [];
for (const doc of YAML.parseAllDocuments(fs.readFileSync(file, "utf8"), { version: "1.1" })) {
  if (doc.errors.length > 0) {
    fault(`YAML: ${doc.errors[0].message}`);
    continue;
  }
  objects.push(doc.toJS());
}

for (const o of objects) {
  const slash = o.apiVersion.indexOf("/");
  const group = slash < 0 ? "" : o.apiVersion.slice(0, slash) + "/";
  const version = o.apiVersion.slice(slash + 1);
  const Kind = load(`kubernetes-models/${group}${version}`)[o.kind];
  if (!Kind) {
    fault(`${o.apiVersion} ${o.kind}: no such kind`);
    continue;
  }
  try {
    new Kind(o).validate();
  } catch (e) {
    fault(`${o.kind} ${o.metadata && o.metadata.name}: ${e.message}`);
  }
}

const byKind = (kind) => objects.filter((o) => o.kind === kind);
const [cron] = byKind("CronJob");
const [config] = byKind("ConfigMap");
const [claim] = byKind("PersistentVolumeClaim");
if (!cron || !config || !claim) {
  fault("want a CronJob, a ConfigMap and a PersistentVolumeClaim");
} else {
  const job = cron.spec.jobTemplate.spec;
  const pod = job.template.spec;
  const container = pod.containers.find((c) => c.name === "cdnlog");
  expect("concurrencyPolicy", cron.spec.concurrencyPolicy, "Forbid");
  expect("completionMode", job.completionMode, "Indexed");
  const domains = config.data.domains.split("\n").filter((l) => l !== "");
  expect("completions (one index per domain)", job.completions, domains.length);
  if (!(job.backoffLimitPerIndex > 0)) fault("backoffLimitPerIndex is not set above 0");
  expect("restartPolicy (which podFailurePolicy needs)", pod.restartPolicy, "Never");
  if (!container) fault("no container named cdnlog");

  // The first rule that names an exit code decides what becomes of it.
  const actionFor = (code) => {
    for (const rule of job.podFailurePolicy.rules) {
      const on = rule.onExitCodes;
      if (!on || (on.containerName && on.containerName !== "cdnlog")) continue;
      const listed = on.values.includes(code);
      if ((on.operator === "In") === listed) return rule.action;
    }
    return "Count";
  };
  expect("exit status 2 (never worth a retry)", actionFor(2), "FailIndex");
  expect("exit status 3 (a day incomplete)", actionFor(3), "Count");
  expect("exit status 1 (a fatal failure)", actionFor(1), "Count");

  if (container) {
    // The key pair from the Secret, mounted where CREDENTIALS_DIRECTORY points.
    const env = Object.fromEntries((container.env || []).map((e) => [e.name, e.value]));
    const volume = (name) => pod.volumes.find((v) => v.name === name) || {};
    const mountOf = (pred) => container.volumeMounts.find((m) => pred(volume(m.name)));
    const keyMount = mountOf((v) => v.secret);
    if (!keyMount) fault("no Secret is mounted");
    else expect("CREDENTIALS_DIRECTORY", env.CREDENTIALS_DIRECTORY, keyMount.mountPath);
    if (container.args || container.command.slice(0, 2).join(" ") !== "/bin/sh -c") {
      fault("want the command /bin/sh -c WRAPPER, without args");
    }
    const dataMount = mountOf((v) => v.persistentVolumeClaim &&
                                     v.persistentVolumeClaim.claimName === claim.metadata.name);
    if (!dataMount) fault("the PersistentVolumeClaim is not mounted");
    const listMount = mountOf((v) => v.configMap && v.configMap.name === config.metadata.name);
    if (!listMount) fault("the ConfigMap is not mounted");
    if (outDir && dataMount && listMount && keyMount) {
      fs.writeFileSync(path.join(outDir, "wrapper.sh"), container.command[2]);
      fs.writeFileSync(path.join(outDir, "domains"), config.data.domains);
      fs.writeFileSync(path.join(outDir, "mounts"),
                       [keyMount.mountPath, listMount.mountPath, dataMount.mountPath].join("\n") + "\n");
    }
  }
}

for (const f of faults) console.log(`FAIL: ${f}`);
process.exit(faults.length > 0 ? 1 : 0);
