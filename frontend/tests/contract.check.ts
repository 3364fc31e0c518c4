// Type-checked with the page (tsconfig.json): the golden calls of the workflow
// commands are exactly the page's records, no key more or less, every value
// of the field's type. The back end's tests decode the same calls.
import calls from '../../tests/contract/calls.json';
import type {
  CompareZcInput,
  ExportHashPacketsInput,
  HvFinalizeInput,
  HvInput,
  HvStartPreviewInput,
  PacketReportInput,
  WorkflowCommand,
} from '../src/commands';

type Records = {
  cmd_compare: PacketReportInput;
  cmd_compare_packets: PacketReportInput;
  cmd_prepare_zc: PacketReportInput;
  cmd_export_hash_packets: ExportHashPacketsInput;
  cmd_compare_zc: CompareZcInput;
  cmd_hv_start_preview: HvStartPreviewInput;
  cmd_hv: HvInput;
  cmd_hv_finalize: HvFinalizeInput;
};
type Golden<C extends WorkflowCommand> = (typeof calls)[C][number]['input'];
type SameKeys<A, B> = [keyof A] extends [keyof B] ? ([keyof B] extends [keyof A] ? true : false) : false;
type AllTrue<T extends { [C in WorkflowCommand]: true }> = T;

// Every workflow command has its record with the golden keys.
export type KeysMatch = AllTrue<{ [C in WorkflowCommand]: SameKeys<Golden<C>, Records[C]> }>;

// Every golden value fits its field.
export const records: { [C in WorkflowCommand]: Records[C][] } = {
  cmd_compare: calls.cmd_compare.map((c) => c.input),
  cmd_compare_packets: calls.cmd_compare_packets.map((c) => c.input),
  cmd_prepare_zc: calls.cmd_prepare_zc.map((c) => c.input),
  cmd_export_hash_packets: calls.cmd_export_hash_packets.map((c) => c.input),
  cmd_compare_zc: calls.cmd_compare_zc.map((c) => c.input),
  cmd_hv_start_preview: calls.cmd_hv_start_preview.map((c) => c.input),
  cmd_hv: calls.cmd_hv.map((c) => c.input),
  cmd_hv_finalize: calls.cmd_hv_finalize.map((c) => c.input),
};
