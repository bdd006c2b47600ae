/*
 * Share options as a layer reads them. Service number -1 is the global
 * section; parametric options are written "type:option = value".
 */
#ifndef KOLVAR_PARAM_H
#define KOLVAR_PARAM_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The value of "type:option" for the share with service number snum,
 * falling back to the global section, then to def. The text belongs to the
 * host and stays valid for the life of the process.
 */
const char *lp_parm_const_string(int snum, const char *type,
				 const char *option, const char *def);

/* Same, parsed as a boolean (yes/no, true/false, 1/0, on/off). */
int lp_parm_bool(int snum, const char *type, const char *option, int def);

#ifdef __cplusplus
}
#endif

#endif
