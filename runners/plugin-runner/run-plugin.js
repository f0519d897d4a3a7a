'use strict';

// The plugin runner: runs one classic or flow plugin request of the node.
//
// Modes: "plugin.classicDetails" (the plugin's details and dependencies),
// "plugin.runClassic" (runs the plugin on the file), "plugin.details" (a flow
// plugin's details) and "plugin.runHardwareUtilsTest" (the flow helpers'
// hardware encoder test). A plugin is a CommonJS module exporting details()
// and plugin(...), loaded from pluginPath; only flow plugins may bring their
// source inline as pluginRaw.

const path = require('path');
const Module = require('module');
const { serve, fail } = require('../shared/bridge-reply.js');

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

serve(async (request) => {
  const handler = handlers[request && request.mode];
  if (!handler) throw fail(`Unknown plugin runner mode: ${request && request.mode}`);
  return handler(request);
});
