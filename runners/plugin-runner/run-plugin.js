'use strict';

// The plugin runner: runs one classic or flow plugin request of the node.
//
// Modes: "plugin.classicDetails" (the plugin's details and dependencies),
// "plugin.runClassic" (runs the plugin on the file), "plugin.details" (a flow
// plugin's details), "plugin.runHardwareUtilsTest" (the flow helpers'
// hardware encoder test) and "plugin.runFlow" (runs a flow plugin; only over
// the call protocol, VORNU_VASK_STDIO_BRIDGE set, since the plugin calls back
// into the node while it runs). A plugin is a CommonJS module exporting
// details() and plugin(...), loaded from pluginPath; only flow plugins may
// bring their source inline as pluginRaw.

const path = require('path');
const Module = require('module');
const { serve, fail, errorText } = require('../shared/bridge-reply.js');

function loadFromPath(pluginPath) {
  if (typeof pluginPath !== 'string' || pluginPath === '') {
    throw fail('No plugin path was given');
  }
  return require(path.resolve(pluginPath));
}

function loadFromSource(source, pluginsRoot) {
  const filename = path.join(typeof pluginsRoot === 'string' ? pluginsRoot : process.cwd(), 'inline-plugin.js');
  const mod = new Module(filename, module);
  mod.filename = filename;
  mod.paths = Module._nodeModulePaths(path.dirname(filename));
  mod._compile(source, filename);
  return mod.exports;
}

function loadFlowPlugin(request) {
  const plugin = request.flowPlugin || {};
  if (typeof plugin.pluginRaw === 'string' && plugin.pluginRaw !== '') {
    return loadFromSource(plugin.pluginRaw, request.pluginsRoot);
  }
  return loadFromPath(request.pluginPath);
}

function callDetails(mod) {
  if (!mod || typeof mod.details !== 'function') throw fail('The plugin exports no details()');
  return mod.details();
}

function dependenciesOf(mod, details) {
  if (Array.isArray(mod.dependencies)) return mod.dependencies;
  if (details && Array.isArray(details.dependencies)) return details.dependencies;
  return [];
}

const handlers = {
  'plugin.classicDetails': async (request) => {
    const mod = loadFromPath(request.pluginPath);
    const details = await callDetails(mod);
    return { details, dependencies: dependenciesOf(mod, details) };
  },
  'plugin.runClassic': async (request) => {
    const mod = loadFromPath(request.pluginPath);
    if (typeof mod.plugin !== 'function') throw fail('The plugin exports no plugin()');
    return mod.plugin(request.file, request.librarySettings, request.pluginInputs, request.otherArgs);
  },
  'plugin.details': async (request) => callDetails(loadFlowPlugin(request)),
  'plugin.runHardwareUtilsTest': async (request) => {
    const script = path.join(String(request.pluginsRoot), 'FlowPlugins', 'FlowHelpers', '1.0.0', 'hardwareUtils.test.js');
    const mod = require(script);
    const run = typeof mod === 'function' ? mod : mod.run;
    if (typeof run !== 'function') throw fail(`${script} exports no test function`);
    const result = await run({
      targetCodec: request.targetCodec,
      hardwareEncoding: request.hardwareEncoding,
      hardwareType: request.hardwareType,
      ffmpegPath: request.ffmpegPath,
    });
    const enabledDevices = result && Array.isArray(result.enabledDevices) ? result.enabledDevices : [];
    return { ...(result || {}), enabledDevices };
  },
};

// The arguments a flow plugin is called with: the run's arguments and
// inputs, the file and variables, and helpers that call into the node. Lines
// given to jobLog reach the job report at once; the node keeps the others
// of jobLogs for the report when the run ends.
function flowPluginArgs(request, bridge, logs) {
  const callWithLogs = async (method, params) => {
    const value = await bridge.call(method, params);
    if (value && Array.isArray(value.jobLogs)) {
      for (const line of value.jobLogs) logs.jobLogs.push(line);
    }
    return value;
  };
  return {
    ...(request.otherArgs || {}),
    ...(request.pluginArgs || {}),
    inputFileObj: request.inputFileObj,
    librarySettings: request.librarySettings,
    userVariables: request.userVariables,
    variables: request.variables && typeof request.variables === 'object' ? request.variables : {},
    jobLog: (text) => {
      const line = String(text);
      logs.liveJobLogIndexes.push(logs.jobLogs.length);
      logs.jobLogs.push(line);
      return bridge.call('job.log', { message: line });
    },
    updateWorker: (payload) => bridge.call('worker.update', payload),
    logOutcome: (outcome) => bridge.call('log.outcome', { outcome }),
    updateStat: (db, key, inc) => callWithLogs('stats.update', { db, key, inc }),
    crudTransDBN: (collection, mode, docID, obj) => bridge.call('db.crudTransDBN', { collection, mode, docID, obj }),
    installDeps: (deps) => bridge.call('plugin.installDeps', { deps }),
    scanIndividualFile: async (file, scanTypes) => (await callWithLogs('scan.individualFile', { file, scanTypes })).file,
    axiosMiddleware: (endpoint, data, skipTranslation) => bridge.call('server.axiosMiddleware', { endpoint, data, skipTranslation: skipTranslation === true }),
    shouldDownloadWorkingFile: (filePath) => callWithLogs('file.shouldDownloadWorkingFile', { filePath }),
    bridge,
  };
}

handlers['plugin.runFlow'] = async (request, bridge) => {
  if (!bridge) throw fail('plugin.runFlow needs the call protocol (VORNU_VASK_STDIO_BRIDGE)');
  const mod = loadFlowPlugin(request);
  if (typeof mod.plugin !== 'function') throw fail('The plugin exports no plugin()');
  const logs = { jobLogs: [], liveJobLogIndexes: [] };
  const args = flowPluginArgs(request, bridge, logs);
  let result;
  try {
    result = await mod.plugin(args);
  } catch (err) {
    const failure = new Error(errorText(err));
    if (err && err.stack) failure.stack = err.stack;
    failure.details = { flowPluginVariables: args.variables, jobLogs: logs.jobLogs };
    throw failure;
  }
  return { result: result === undefined ? null : result, ...logs };
};

function handle(request, bridge) {
  const handler = handlers[request && request.mode];
  if (!handler) throw fail(`Unknown plugin runner mode: ${request && request.mode}`);
  return handler(request, bridge);
}

if (process.env.VORNU_VASK_STDIO_BRIDGE === '1') {
  require('../shared/stdio-bridge.js').serveFrames(handle);
} else {
  serve((request) => handle(request));
}
