using System;
using System.Runtime.InteropServices;

namespace Lgdriver
{
    /// <summary>
    /// What belongs to the native library as a whole rather than to one device: its version, the
    /// texts of the device's result codes, and where the trace of every exchange goes.
    /// </summary>
    public static class Library
    {
        // The one native callback for the process, alive for as long as the class is: the
        // library may call it at any moment while it is installed. The handler it forwards to
        // travels as the callback's user pointer, a GCHandle.
        private static readonly TraceCallback Forwarder = Forward;
        private static readonly object TraceLock = new object();
        private static GCHandle traceHandle;
        private static volatile Action<string> trace;

        [ThreadStatic]
        private static bool insideTrace;

        /// <summary>The native library's version, "MAJOR.MINOR.PATCH".</summary>
        public static string Version
        {
            get { return NativeMethods.Utf8(NativeMethods.lg_version()); }
        }

        /// <summary>
        /// The text of a device result code in the table of device generation 1 or 2 (for
        /// example "Inicialización requerida" for 0x9004; "Código desconocido" for a code the
        /// generation-1 table lacks).
        /// </summary>
        /// <param name="code">The result code.</param>
        /// <param name="generation">The device generation whose table is read: 1 or 2.</param>
        /// <returns>The text.</returns>
        /// <exception cref="ArgumentOutOfRangeException">The generation is not 1 or 2.</exception>
        public static string ResultText(ushort code, int generation = 2)
        {
            Device.CheckGeneration(generation);
            return NativeMethods.Utf8(NativeMethods.lg_result_text(code, generation));
        }

        /// <summary>
        /// Receives every line of the trace (UTF-8 decoded, without its line break) instead of
        /// standard output, where the library writes it while this is null (the default).
        /// </summary>
        /// <remarks>
        /// The handler runs on the thread of the exchange, inside the device operation, one line
        /// at a time; with several threads it is called from each of them in turn. A device
        /// operation (<see cref="Device.Identify"/>, the card commands...) on any device, and
        /// setting this property, throw <see cref="InvalidOperationException"/> there: the
        /// operation the handler runs in would wait for itself. It may create a
        /// <see cref="Device"/>, dispose one (any, the tracing one too: that one is freed when
        /// its operation ends), set <see cref="Device.KeepOpen"/>, and read
        /// <see cref="Version"/> and <see cref="ResultText"/>; it must not wait for another
        /// thread's device operation. An exception the handler lets out is discarded, as it
        /// cannot travel through the native library; the exchange goes on. When the setter
        /// returns, the handler it replaced is no longer being called.
        /// </remarks>
        public static Action<string> Trace
        {
            get { return trace; }
            set
            {
                RefuseInsideTrace();
                lock (TraceLock)
                {
                    GCHandle replaced = traceHandle;
                    if (value == null)
                    {
                        NativeMethods.lg_set_trace(null, IntPtr.Zero);
                        traceHandle = default(GCHandle);
                    }
                    else
                    {
                        GCHandle handle = GCHandle.Alloc(value);
                        NativeMethods.lg_set_trace(Forwarder, GCHandle.ToIntPtr(handle));
                        traceHandle = handle;
                    }
                    trace = value;
                    // lg_set_trace has returned: the library no longer calls with the old handle.
                    if (replaced.IsAllocated) replaced.Free();
                }
            }
        }

        // A change of the trace from inside the handler would wait for the handlers running on
        // other threads, which may wait for this thread's exchange: refused instead of hanging.
        // (A device operation there is refused by the library itself, with LG_BUSY.)
        private static void RefuseInsideTrace()
        {
            if (insideTrace)
                throw new InvalidOperationException("The trace handler must not change the trace.");
        }

        private static void Forward(IntPtr user, IntPtr line)
        {
            try
            {
                var handler = GCHandle.FromIntPtr(user).Target as Action<string>;
                if (handler == null) return;
                insideTrace = true;
                try
                {
                    handler(NativeMethods.Utf8(line));
                }
                finally
                {
                    insideTrace = false;
                }
            }
            catch (Exception)
            {
                // Nothing may unwind through the library's frames: the exchange would be left
                // half done, its locks held.
            }
        }
    }
}
